#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex {

class ChecksumHasher;

// Reads one JSON-RPC line while its bytes stream past, holding none of them. It checks that the
// line is JSON as the agent server reads it (parseJSONObjectGraph: one object or array, UTF-8, at
// most kMaxJSONNestingDepth levels, every number within a double's range, after carriage returns
// and line feeds are taken out), and finds its messages: the object, or each object of a batch,
// with its "id" and "method" members read as JSON reads them (escapes undone, the last of repeated
// members). Its state has a fixed size whatever the line; the bytes of an id go to a listener as
// they come, so an id of any length costs the scanner nothing.
class MessageIDScanner {
 public:
  // One message, as it ends.
  struct MessageEnd {
    bool hasID = false;         // an "id" that is not null
    bool hasMethod = false;     // a text "method": a request or a notification
    bool isInitialize = false;  // that text is "initialize"
    // The id's key (see below), valid during the call; empty without an id.
    std::string_view key;
  };

  // Told about each message while the line streams past. Whether the line is JSON is known only
  // at finish(): what a listener hears of a line that turns out not to be is to be dropped.
  class Listener {
   public:
    virtual ~Listener() = default;
    // A message's "id" value begins at `offset` (counted in the bytes fed since reset()); a
    // repeated "id" begins again and replaces the earlier one.
    virtual void idStarted(std::size_t offset) = 0;
    // The next bytes of that value as the client wrote them, carriage returns left out.
    virtual void idBytes(std::string_view bytes) = 0;
    virtual void messageEnded(const MessageEnd& message) = 0;
  };

  // A message kept by a scanner without a listener.
  struct Message {
    std::string id;            // the id as written ("null" for a null one); empty when there is none
    std::size_t idOffset = 0;  // where it starts in the bytes fed since reset()
    std::string key;
    bool idIsNull = true;      // so is an absent one
    bool hasMethod = false;
    bool isInitialize = false;

    bool hasID() const { return !idIsNull; }
    bool isRequest() const { return hasMethod && hasID(); }
    bool isAnswer() const { return !hasMethod && hasID(); }
  };

  // The key of an id: its JSON text without the blanks between tokens and with every text written
  // with only `"` and `\` escaped, so that spellings of one value that differ in escapes or blanks
  // share it; when that is longer than this, "#" and its SHA-256 in hexadecimal.
  static constexpr std::size_t maxPlainKeyBytes = 64;

  // Keeps every message of the line in messages().
  MessageIDScanner();
  // Tells `listener` (which outlives the scanner) instead, keeping nothing.
  explicit MessageIDScanner(Listener& listener);
  ~MessageIDScanner();
  MessageIDScanner(const MessageIDScanner&) = delete;
  MessageIDScanner& operator=(const MessageIDScanner&) = delete;

  void feed(std::string_view bytes);
  // Ends the line: whether all of it is JSON as the server reads it.
  bool finish();
  // Ready for the next line; the room taken so far is kept.
  void reset();

  // The messages of the line fed so far (without a listener), valid until the next reset().
  std::span<const Message> messages() const { return {collected_.data(), collectedCount_}; }
  // Whether the line is one object (not a batch).
  bool isObjectLine() const { return messageDepth_ == 1; }
  // The elements of a batch's array so far (0 for an object line).
  std::size_t batchMembers() const { return batchMembers_; }

 private:
  // What may come next between tokens.
  enum class Expect : std::uint8_t {
    start,           // the first byte, which may begin a byte order mark
    container,       // the top-level object or array
    value,           // after ':', or after ',' in an array
    valueOrClose,    // just after '['
    key,             // after ',' in an object
    keyOrClose,      // just after '{'
    colon,
    commaOrClose,    // after a value inside an object or array
    done,            // the top-level value has ended: only blanks may follow
    failed,
  };
  enum class Token : std::uint8_t { none, byteOrderMark, string, number, literal };
  // Inside a text.
  enum class StringPart : std::uint8_t { plain, escape, hex, lowSurrogateEscape, lowSurrogateU, lowSurrogateHex, utf8 };
  // Inside a number, after what was last read.
  enum class NumberPart : std::uint8_t { minus, zero, integer, point, fraction, exponentMark, exponentSign, exponent };
  // What a text is read for.
  enum class TextRole : std::uint8_t { other, memberName, method };
  enum class Member : std::uint8_t { other, id, method };

  struct KeyBuilder {
    char plain[maxPlainKeyBytes];
    std::size_t length = 0;
    std::unique_ptr<ChecksumHasher> hasher;  // once the key is longer than maxPlainKeyBytes
    std::string digest;
    void clear();
    void append(std::string_view bytes);
    void append(char byte) { append(std::string_view(&byte, 1)); }
    std::string_view finish();
  };

  // Each returns false when the byte makes the line something other than JSON; `i` indexes the
  // current piece, and the text and number readers move it on themselves.
  bool structural(char c, std::size_t i);
  bool beginValue(char c, std::size_t i);
  bool open(bool isObject);
  bool close(bool isObject, std::size_t i);
  void valueEnded(std::size_t end);
  void beginText(bool isKey);
  void endText(std::size_t i);
  bool stringBytes(std::size_t& i);
  void decodedText(std::string_view bytes, bool mayNeedEscape);
  void codePoint(std::uint32_t point);
  bool numberByte(char c, std::size_t& i);
  void significantDigit(char digit, bool inInteger);
  bool numberFits() const;
  bool literalByte(char c, std::size_t i);
  void fail() { expect_ = Expect::failed; }

  void beginMessage();
  void endMessage();
  void beginID(std::size_t i, bool isNull);
  void endID(std::size_t end);
  void flushID(std::size_t end);

  bool topIsObject() const { return depth_ > 0 && (containers_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64) & 1); }

  Listener* listener_;
  // The collecting listener of a scanner built without one.
  class Collector;
  std::unique_ptr<Collector> collector_;
  std::vector<Message> collected_;
  std::size_t collectedCount_ = 0;

  // Syntax.
  Expect expect_ = Expect::start;
  Token token_ = Token::none;
  std::size_t depth_ = 0;
  std::uint64_t containers_[8] = {};  // bit d set: level d + 1 is an object
  StringPart stringPart_ = StringPart::plain;
  std::uint8_t pending_ = 0;  // hex digits or UTF-8 continuation bytes still to come
  std::uint8_t utf8Low_ = 0x80, utf8High_ = 0xBF;  // the range of the next continuation byte
  std::uint32_t unit_ = 0;  // the \u escape being read
  std::uint32_t highSurrogate_ = 0;
  NumberPart numberPart_ = NumberPart::zero;
  bool numberNonzero_ = false;
  std::int8_t numberOrder_ = 0;     // the significant digits so far against the overflow threshold
  std::uint32_t numberSignificant_ = 0;
  std::int64_t numberIntegerDigits_ = 0;
  std::int64_t numberLeadingZeros_ = 0;
  std::int64_t numberExponent_ = 0;
  bool numberExponentNegative_ = false;
  std::string_view literal_;
  std::uint8_t literalAt_ = 0;
  std::size_t fed_ = 0;  // bytes fed before the current piece
  std::string_view piece_;  // the piece being fed

  // Messages.
  std::size_t messageDepth_ = 0;  // 1 for an object line, 2 for a batch; 0 before the first bracket
  std::size_t batchMembers_ = 0;
  bool inMessage_ = false;
  bool readingKey_ = false;
  TextRole textRole_ = TextRole::other;
  char shortText_[12];
  std::uint8_t shortTextLength_ = 0;
  bool shortTextLong_ = false;
  Member member_ = Member::other;          // the member whose value comes next
  bool idPresent_ = false, idIsNull_ = false;
  bool hasMethod_ = false, isInitialize_ = false;
  bool capturing_ = false;                 // inside the message's id value
  std::size_t captureFrom_ = 0;            // the start of the id bytes in the current piece not yet told
  KeyBuilder key_;
  std::string_view keyText_;
};

}  // namespace sorvex
