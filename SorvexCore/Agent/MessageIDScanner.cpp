/*
 * Scans a line of JSON messages arriving in pieces, checking its grammar and picking out ids and
 * methods without building a document. feed hands bytes to the reader of the token under way, or
 * to structural between tokens, and a finished value goes through valueEnded. Half-read tokens and
 * open containers live in members, so a piece may end at any byte. The listener gets an id's raw
 * bytes, while KeyBuilder gathers a decoded form of it. Messages are reported as their braces
 * close, so only finish, after the last piece, tells whether the whole line was valid; reset comes
 * before the next line.
 */
#include "SorvexCore/Agent/MessageIDScanner.h"

#include <cstring>

#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/TextBytes.h"
#include "SorvexCore/Operations/ChecksumHasher.h"

namespace sorvex {

namespace messageidscanner {

// The significant digits of the halfway point between the largest double and 2^1024, whose
// decimal exponent is 309 (0.1797…e309). A number at or above it reads as infinity, which the
// server's reader refuses ("number overflow").
constexpr std::string_view kOverflowDigits =
    "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286"
    "416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571"
    "366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
// Numbers are compared as 0.d1d2... times a power of ten, with d1 not zero. 1e308 is 0.1e309, so
// its digits must be compared; 1e309 has exponent 310 and is too large by that alone.
constexpr std::int64_t kOverflowExponent = 309;
// Counts that only a line of petabytes could reach stop here.
constexpr std::int64_t kCountCeiling = 1'000'000'000'000'000;

// The end of the run of plain text bytes at `from`, eight bytes at a time, so long texts pass
// without a look at each byte.
std::size_t plainTextEnd(std::string_view bytes, std::size_t from) {
  // A word holding a byte that needs care is left unconsumed: the byte loop below finds the exact
  // place, and also takes a tail shorter than eight bytes.
  for (; from + 8 <= bytes.size(); from += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + from, 8);
    if (wordNeedsCare(word)) break;
  }
  while (from < bytes.size() && isPlainJSONByte(static_cast<unsigned char>(bytes[from]))) ++from;
  return from;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Stopping at 10^15 keeps the sum of a digit count and an exponent far inside 64 bits.
std::int64_t saturatedAdd(std::int64_t count, std::int64_t more) {
  return count >= kCountCeiling ? kCountCeiling : count + more;
}

}  // namespace messageidscanner

using namespace messageidscanner;

// Keeps the messages of a scanner built without a listener.
class MessageIDScanner::Collector : public Listener {
 public:
  explicit Collector(MessageIDScanner& scanner) : scanner_(scanner) {}

  void idStarted(std::size_t offset) override {
    id_.clear();
    offset_ = offset;
  }
  // Comes more than once for an id cut by the end of a piece or by a line break.
  void idBytes(std::string_view bytes) override { id_.append(bytes); }
  void messageEnded(const MessageEnd& message) override {
    auto& all = scanner_.collected_;
    // Entries past collectedCount_ are left from earlier lines and reused, so the vector's size
    // does not tell how many messages this line has.
    if (all.size() <= scanner_.collectedCount_) all.emplace_back();
    Message& kept = all[scanner_.collectedCount_++];
    // The swap hands the old entry's buffer back for the next id. A message without an id gets an
    // empty text, as id_ is cleared after each message.
    kept.id.swap(id_);
    kept.idOffset = offset_;
    kept.key.assign(message.key);
    // True for a missing id as well as for a null one.
    kept.idIsNull = !message.hasID;
    kept.hasMethod = message.hasMethod;
    kept.isInitialize = message.isInitialize;
    id_.clear();
  }
  // A line cut inside a message leaves its id here; the next line's messages must not get it.
  void clear() { id_.clear(); }

 private:
  MessageIDScanner& scanner_;
  std::string id_;
  std::size_t offset_ = 0;
};

void MessageIDScanner::KeyBuilder::clear() {
  length = 0;
  hasher.reset();
}

// Keeps a short key as it is and turns to SHA-256 once the next bytes would pass maxPlainKeyBytes,
// hashing those kept so far first. The digest does not depend on how the bytes were split, so the
// same key text gives the same result.
void MessageIDScanner::KeyBuilder::append(std::string_view bytes) {
  if (!hasher) {
    if (length + bytes.size() <= maxPlainKeyBytes) {
      std::memcpy(plain + length, bytes.data(), bytes.size());
      length += bytes.size();
      return;
    }
    hasher = std::make_unique<ChecksumHasher>(ChecksumAlgorithm::sha256);
    hasher->update(std::string_view(plain, length));
  }
  hasher->update(bytes);
}

// The "#" keeps a digest apart from plain keys, since no JSON value starts with it. The view
// points into this builder, so it must be copied to outlast the next id.
std::string_view MessageIDScanner::KeyBuilder::finish() {
  if (!hasher) return {plain, length};
  digest = "#" + hasher->finalize();
  return digest;
}

// The collector refers back to this object, so the scanner must stay at its address.
MessageIDScanner::MessageIDScanner() : collector_(std::make_unique<Collector>(*this)) { listener_ = collector_.get(); }

// The listener is not owned and must outlive the scanning.
MessageIDScanner::MessageIDScanner(Listener& listener) : listener_(&listener) {}

// Defined here because unique_ptr needs Collector to be a complete type to delete it.
MessageIDScanner::~MessageIDScanner() = default;

// Also the way out of a failed line, whose further bytes feed skips. The number fields are left
// alone, as beginValue sets them afresh.
void MessageIDScanner::reset() {
  expect_ = Expect::start;
  token_ = Token::none;
  depth_ = 0;
  std::memset(containers_, 0, sizeof containers_);
  fed_ = 0;
  messageDepth_ = 0;
  batchMembers_ = 0;
  inMessage_ = false;
  readingKey_ = false;
  textRole_ = TextRole::other;
  member_ = Member::other;
  capturing_ = false;
  key_.clear();
  keyText_ = {};
  collectedCount_ = 0;
  if (collector_) collector_->clear();
}

// True only once the outermost container has closed, so an empty, cut or failed line gives false.
bool MessageIDScanner::finish() { return expect_ == Expect::done; }

void MessageIDScanner::feed(std::string_view bytes) {
  piece_ = bytes;
  // An id still open from the last piece goes on at the first byte of this one.
  captureFrom_ = 0;
  std::size_t i = 0;
  while (i < bytes.size() && expect_ != Expect::failed) {
    const char c = bytes[i];
    // The server takes these out of a line before it reads it, wherever they stand.
    if (c == '\r' || c == '\n') {
      // The id is passed on up to the break and taken up again after it: an id of 1, a line break
      // and 2 is reported, and keyed, as 12.
      if (capturing_) {
        flushID(i);
        captureFrom_ = i + 1;
      }
      ++i;
      continue;
    }
    bool fits = true;
    // Strings and numbers move i themselves: a string may take a whole run, and a number ends
    // without taking the byte that shows its end.
    switch (token_) {
      case Token::string: fits = stringBytes(i); break;
      case Token::number: fits = numberByte(c, i); break;
      case Token::literal:
      case Token::byteOrderMark: fits = literalByte(c, i++); break;
      case Token::none: fits = structural(c, i++); break;
    }
    if (!fits) fail();
  }
  // The piece is gone after this call, so the part of an open id that lies in it goes out now.
  if (capturing_ && expect_ != Expect::failed) flushID(bytes.size());
  fed_ += bytes.size();
  piece_ = {};
}

bool MessageIDScanner::structural(char c, std::size_t i) {
  // Only the first byte that is not a line break may begin a byte order mark; after a single
  // space, 0xEF is refused.
  if (expect_ == Expect::start) {
    expect_ = Expect::container;
    if (c == '\xEF') {
      token_ = Token::byteOrderMark;
      literal_ = "\xEF\xBB\xBF";
      literalAt_ = 1;
      return true;
    }
  }
  // Blanks between tokens stay out of the key, so the ids [1, 2] and [1,2] share one key.
  if (c == ' ' || c == '\t') return true;
  switch (expect_) {
    case Expect::start:
    case Expect::container:
      if (c == '{' || c == '[') return open(c == '{');
      return false;
    case Expect::value: return beginValue(c, i);
    // This state holds only right after "[". After a comma a value is due, so [1,] fails.
    case Expect::valueOrClose: return c == ']' ? close(false, i) : beginValue(c, i);
    case Expect::key:
    case Expect::keyOrClose:
      if (c == '}' && expect_ == Expect::keyOrClose) return close(true, i);
      if (c != '"') return false;
      beginText(true);
      return true;
    case Expect::colon:
      if (c != ':') return false;
      if (capturing_) key_.append(':');
      expect_ = Expect::value;
      return true;
    case Expect::commaOrClose:
      if (c == '}' || c == ']') return close(c == '}', i);
      if (c != ',') return false;
      if (capturing_) key_.append(',');
      expect_ = topIsObject() ? Expect::key : Expect::value;
      return true;
    case Expect::done:
    case Expect::failed: return false;
  }
  return false;
}

bool MessageIDScanner::beginValue(char c, std::size_t i) {
  // Counts each direct element of a top-level array, objects or not.
  if (depth_ == 1 && messageDepth_ == 2) ++batchMembers_;
  // The depth test leaves out members of nested objects, such as an id inside params. A repeated
  // member replaces the earlier one: {"id":1,"id":2} ends with id 2.
  if (inMessage_ && depth_ == messageDepth_) {
    if (member_ == Member::id) {
      beginID(i, c == 'n');
    } else if (member_ == Member::method) {
      // A method whose value is not a text counts as no method.
      hasMethod_ = c == '"';
      isInitialize_ = false;
    }
  }
  const Member member = member_;
  member_ = Member::other;
  switch (c) {
    case '{':
    case '[': return open(c == '{');
    case '"':
      beginText(false);
      // Has to follow beginText, which sets the role of a value to other.
      if (member == Member::method && depth_ == messageDepth_) textRole_ = TextRole::method;
      return true;
    case 't':
    case 'f':
    case 'n':
      if (capturing_) key_.append(c);
      token_ = Token::literal;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literalAt_ = 1;
      return true;
    default: break;
  }
  if (c != '-' && !isDigit(c)) return false;
  // Numbers enter the key as spelled, so 1 and 1.0 have different keys.
  if (capturing_) key_.append(c);
  token_ = Token::number;
  numberPart_ = c == '-' ? NumberPart::minus : c == '0' ? NumberPart::zero : NumberPart::integer;
  numberNonzero_ = false;
  numberOrder_ = 0;
  numberSignificant_ = 0;
  numberIntegerDigits_ = 0;
  numberLeadingZeros_ = 0;
  numberExponent_ = 0;
  numberExponentNegative_ = false;
  if (numberPart_ == NumberPart::integer) significantDigit(c, true);
  return true;
}

bool MessageIDScanner::open(bool isObject) {
  if (depth_ == kMaxJSONNestingDepth) return false;
  // One bit per depth, set for an object: with depth_ at 65, it is bit 1 of word 1. close clears
  // the bit, so an array opened there later reads as zero.
  if (isObject) containers_[depth_ / 64] |= std::uint64_t{1} << (depth_ % 64);
  ++depth_;
  if (capturing_) key_.append(isObject ? '{' : '[');
  // The outermost container settles where messages lie: at depth 1 for a single object, at depth 2
  // for the objects of an array.
  if (messageDepth_ == 0) messageDepth_ = isObject ? 1 : 2;
  if (isObject && depth_ == messageDepth_) beginMessage();
  expect_ = isObject ? Expect::keyOrClose : Expect::valueOrClose;
  return true;
}

bool MessageIDScanner::close(bool isObject, std::size_t i) {
  if (topIsObject() != isObject) return false;
  // Must come before the depth drops, as the test looks for the message's own brace.
  if (isObject && inMessage_ && depth_ == messageDepth_) endMessage();
  --depth_;
  containers_[depth_ / 64] &= ~(std::uint64_t{1} << (depth_ % 64));
  if (capturing_) key_.append(isObject ? '}' : ']');
  valueEnded(i + 1);
  return true;
}

// `end` is just past the value in the current piece. It can be 0: when a piece stops after the id
// 12, the comma that ends the number comes first in the next piece, and the digits have already
// gone out.
void MessageIDScanner::valueEnded(std::size_t end) {
  token_ = Token::none;
  expect_ = depth_ == 0 ? Expect::done : Expect::commaOrClose;
  // Values inside an id that is an object or array end at a greater depth and leave the capture
  // running.
  if (capturing_ && depth_ == messageDepth_) endID(end);
}

// MARK: - Texts

void MessageIDScanner::beginText(bool isKey) {
  token_ = Token::string;
  stringPart_ = StringPart::plain;
  readingKey_ = isKey;
  textRole_ = isKey && inMessage_ && depth_ == messageDepth_ ? TextRole::memberName : TextRole::other;
  shortTextLength_ = 0;
  shortTextLong_ = false;
  // With its quotes in the key, the id "1" stays distinct from the id 1.
  if (capturing_) key_.append('"');
}

void MessageIDScanner::endText(std::size_t i) {
  if (capturing_) key_.append('"');
  token_ = Token::none;
  const std::string_view text = shortTextLong_ ? std::string_view() : std::string_view(shortText_, shortTextLength_);
  const TextRole role = textRole_;
  textRole_ = TextRole::other;
  if (readingKey_) {
    readingKey_ = false;
    if (role == TextRole::memberName) {
      member_ = text == "id" ? Member::id : text == "method" ? Member::method : Member::other;
    }
    expect_ = Expect::colon;
    return;
  }
  if (role == TextRole::method) isInitialize_ = text == "initialize";
  valueEnded(i + 1);
}

// Adds to the key and, for a member name or method, to the short buffer. Bytes that came from
// escapes may be a quote or backslash and are escaped again, so that such a quote cannot pass for
// the text's end in the key. Other escapes stay decoded: "a\/b" and "a/b" share one key.
void MessageIDScanner::decodedText(std::string_view bytes, bool mayNeedEscape) {
  if (capturing_) {
    if (!mayNeedEscape) {
      key_.append(bytes);
    } else {
      for (char c : bytes) {
        if (c == '"' || c == '\\') key_.append('\\');
        key_.append(c);
      }
    }
  }
  if (textRole_ != TextRole::other && !shortTextLong_) {
    // The mark stays set for the rest of the text, so later short bytes cannot be joined to a
    // prefix with a gap.
    if (shortTextLength_ + bytes.size() > sizeof shortText_) {
      shortTextLong_ = true;
    } else {
      std::memcpy(shortText_ + shortTextLength_, bytes.data(), bytes.size());
      shortTextLength_ = static_cast<std::uint8_t>(shortTextLength_ + bytes.size());
    }
  }
}

// Takes a whole code point, surrogate pairs already joined, and writes it as one to four bytes:
// U+00E9 becomes C3 A9.
void MessageIDScanner::codePoint(std::uint32_t point) {
  char utf8[4];
  std::size_t length;
  if (point < 0x80) {
    utf8[0] = static_cast<char>(point);
    length = 1;
  } else if (point < 0x800) {
    utf8[0] = static_cast<char>(0xC0 | point >> 6);
    utf8[1] = static_cast<char>(0x80 | (point & 0x3F));
    length = 2;
  } else if (point < 0x10000) {
    utf8[0] = static_cast<char>(0xE0 | point >> 12);
    utf8[1] = static_cast<char>(0x80 | (point >> 6 & 0x3F));
    utf8[2] = static_cast<char>(0x80 | (point & 0x3F));
    length = 3;
  } else {
    utf8[0] = static_cast<char>(0xF0 | point >> 18);
    utf8[1] = static_cast<char>(0x80 | (point >> 12 & 0x3F));
    utf8[2] = static_cast<char>(0x80 | (point >> 6 & 0x3F));
    utf8[3] = static_cast<char>(0x80 | (point & 0x3F));
    length = 4;
  }
  decodedText(std::string_view(utf8, length), true);
}

bool MessageIDScanner::stringBytes(std::size_t& i) {
  const std::string_view bytes = piece_;
  const char c = bytes[i];
  switch (stringPart_) {
    case StringPart::plain: {
      if (std::size_t end = plainTextEnd(bytes, i); end > i) {
        decodedText(bytes.substr(i, end - i), false);
        i = end;
        return true;
      }
      const auto byte = static_cast<unsigned char>(c);
      ++i;
      if (c == '"') {
        endText(i - 1);
        return true;
      }
      if (c == '\\') {
        stringPart_ = StringPart::escape;
        return true;
      }
      // UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above U+10FFFF.
      if (byte < 0xC2 || byte > 0xF4) return false;
      pending_ = byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
      utf8Low_ = byte == 0xE0 ? 0xA0 : byte == 0xF0 ? 0x90 : 0x80;
      utf8High_ = byte == 0xED ? 0x9F : byte == 0xF4 ? 0x8F : 0xBF;
      stringPart_ = StringPart::utf8;
      decodedText(bytes.substr(i - 1, 1), false);
      return true;
    }
    case StringPart::utf8: {
      const auto byte = static_cast<unsigned char>(c);
      ++i;
      if (byte < utf8Low_ || byte > utf8High_) return false;
      // The narrower limits hold for the second byte alone: E0 80 fails because 80 is below A0,
      // while E0 A0 80 passes.
      utf8Low_ = 0x80;
      utf8High_ = 0xBF;
      if (--pending_ == 0) stringPart_ = StringPart::plain;
      decodedText(bytes.substr(i - 1, 1), false);
      return true;
    }
    case StringPart::escape: {
      ++i;
      char decoded;
      switch (c) {
        case '"':
        case '\\':
        case '/': decoded = c; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u':
          stringPart_ = StringPart::hex;
          pending_ = 4;
          unit_ = 0;
          return true;
        default: return false;
      }
      stringPart_ = StringPart::plain;
      decodedText(std::string_view(&decoded, 1), true);
      return true;
    }
    case StringPart::hex:
    case StringPart::lowSurrogateHex: {
      ++i;
      int digit = hexValue(c);
      if (digit < 0) return false;
      unit_ = unit_ << 4 | static_cast<std::uint32_t>(digit);
      if (--pending_ > 0) return true;
      if (stringPart_ == StringPart::lowSurrogateHex) {
        if (unit_ < 0xDC00 || unit_ > 0xDFFF) return false;
        stringPart_ = StringPart::plain;
        codePoint(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit_ - 0xDC00));
        return true;
      }
      // A low surrogate with no high one before it is refused; a high one is held back until its
      // partner has been read.
      if (unit_ >= 0xDC00 && unit_ <= 0xDFFF) return false;
      if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
        highSurrogate_ = unit_;
        stringPart_ = StringPart::lowSurrogateEscape;
        return true;
      }
      stringPart_ = StringPart::plain;
      codePoint(unit_);
      return true;
    }
    case StringPart::lowSurrogateEscape:
      ++i;
      // Moving on before the check is harmless, as a wrong byte fails the whole line.
      stringPart_ = StringPart::lowSurrogateU;
      return c == '\\';
    case StringPart::lowSurrogateU:
      ++i;
      stringPart_ = StringPart::lowSurrogateHex;
      pending_ = 4;
      unit_ = 0;
      return c == 'u';
  }
  return false;
}

// MARK: - Numbers and literals

void MessageIDScanner::significantDigit(char digit, bool inInteger) {
  if (!numberNonzero_ && digit == '0') {
    // Only zeros after the point of a number whose integer part is 0 come here.
    numberLeadingZeros_ = saturatedAdd(numberLeadingZeros_, 1);
    return;
  }
  numberNonzero_ = true;
  if (inInteger) numberIntegerDigits_ = saturatedAdd(numberIntegerDigits_, 1);
  // Digits past the threshold's length are not compared: a number equal to it so far is at or
  // above it whatever follows.
  if (numberSignificant_ < kOverflowDigits.size()) {
    const char threshold = kOverflowDigits[numberSignificant_];
    // The first digit that differs settles the order, and later ones cannot change it.
    if (numberOrder_ == 0) numberOrder_ = digit < threshold ? -1 : digit > threshold ? 1 : 0;
    ++numberSignificant_;
  }
}

bool MessageIDScanner::numberFits() const {
  // Zero fits with any exponent, as in 0e999.
  if (!numberNonzero_) return true;
  // The exponent of the 0.d1d2... form: 0.00123e5 has two leading zeros, so -2 + 5 = 3, which is
  // 0.123e3, or 123.
  std::int64_t exponent = numberIntegerDigits_ > 0 ? numberIntegerDigits_ : -numberLeadingZeros_;
  exponent += numberExponentNegative_ ? -numberExponent_ : numberExponent_;
  if (exponent != kOverflowExponent) return exponent < kOverflowExponent;
  // The threshold's digits do not end in zeros: a shorter number that matches them is below it.
  return numberOrder_ < 0 || (numberOrder_ == 0 && numberSignificant_ < kOverflowDigits.size());
}

bool MessageIDScanner::numberByte(char c, std::size_t& i) {
  const bool digit = isDigit(c);
  NumberPart next = numberPart_;
  bool ends = false;
  switch (numberPart_) {
    case NumberPart::minus:
      if (!digit) return false;
      next = c == '0' ? NumberPart::zero : NumberPart::integer;
      break;
    case NumberPart::zero:
    case NumberPart::integer:
      // A digit after a leading zero ends the number, and is then refused where a comma or closing
      // bracket is due; that is how 01 fails.
      if (digit && numberPart_ == NumberPart::integer) break;
      if (c == '.') {
        next = NumberPart::point;
      } else if (c == 'e' || c == 'E') {
        next = NumberPart::exponentMark;
      } else {
        ends = true;
      }
      break;
    case NumberPart::point:
      if (!digit) return false;
      next = NumberPart::fraction;
      break;
    case NumberPart::fraction:
      if (digit) break;
      if (c == 'e' || c == 'E') {
        next = NumberPart::exponentMark;
      } else {
        ends = true;
      }
      break;
    case NumberPart::exponentMark:
      if (c == '+' || c == '-') {
        numberExponentNegative_ = c == '-';
        next = NumberPart::exponentSign;
        break;
      }
      if (!digit) return false;
      next = NumberPart::exponent;
      break;
    case NumberPart::exponentSign:
      if (!digit) return false;
      next = NumberPart::exponent;
      break;
    case NumberPart::exponent:
      if (!digit) ends = true;
      break;
  }
  if (ends) {
    // The byte after the number is read again as what follows it.
    if (!numberFits()) return false;
    // The byte at i is not part of the number, so the value ends at i and not after it.
    valueEnded(i);
    return true;
  }
  if (digit) {
    if (next == NumberPart::exponent) {
      // Past the ceiling the exponent stops growing, so a long run of exponent digits cannot
      // overflow.
      numberExponent_ = numberExponent_ >= kCountCeiling ? kCountCeiling : numberExponent_ * 10 + (c - '0');
    } else if (next != NumberPart::zero) {
      significantDigit(c, next == NumberPart::integer);
    }
  }
  numberPart_ = next;
  if (capturing_) key_.append(c);
  ++i;
  return true;
}

bool MessageIDScanner::literalByte(char c, std::size_t i) {
  if (c != literal_[literalAt_]) return false;
  if (capturing_ && token_ == Token::literal) key_.append(c);
  if (++literalAt_ < literal_.size()) return true;
  // The mark is not a value: valueEnded is passed by, and the opening container is still due.
  if (token_ == Token::byteOrderMark) {
    token_ = Token::none;
    return true;
  }
  valueEnded(i + 1);
  return true;
}

// MARK: - Messages

void MessageIDScanner::beginMessage() {
  inMessage_ = true;
  idPresent_ = idIsNull_ = hasMethod_ = isInitialize_ = false;
  member_ = Member::other;
  keyText_ = {};
}

void MessageIDScanner::endMessage() {
  inMessage_ = false;
  MessageEnd message;
  message.hasID = idPresent_ && !idIsNull_;
  message.hasMethod = hasMethod_;
  message.isInitialize = hasMethod_ && isInitialize_;
  // A null id still gives its key, the text null, although hasID is false; a missing id gives an
  // empty key.
  if (idPresent_) message.key = keyText_;
  // The key is a view into the scanner, so a listener that keeps it must copy it. The rest of the
  // line may still fail after this.
  listener_->messageEnded(message);
}

void MessageIDScanner::beginID(std::size_t i, bool isNull) {
  idPresent_ = true;
  idIsNull_ = isNull;
  // Set before beginValue reads on, so that the value's first byte reaches the key too.
  capturing_ = true;
  captureFrom_ = i;
  key_.clear();
  // The offset counts from the start of the line across pieces, line breaks included.
  listener_->idStarted(fed_ + i);
}

void MessageIDScanner::endID(std::size_t end) {
  flushID(end);
  capturing_ = false;
  keyText_ = key_.finish();
}

void MessageIDScanner::flushID(std::size_t end) {
  // Nothing is sent for an empty stretch, as between the two bytes of a CR LF inside an id.
  if (end > captureFrom_) listener_->idBytes(piece_.substr(captureFrom_, end - captureFrom_));
  captureFrom_ = end;
}

}  // namespace sorvex
