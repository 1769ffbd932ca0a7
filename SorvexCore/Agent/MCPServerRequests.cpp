// Line, batch and method handling of the MCP server, and the frame of every tool call.
#include <algorithm>
#include <bit>

#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/AgentPanelViews.h"
#include "SorvexCore/Agent/MCPGuidance.h"
#include "SorvexCore/Agent/MainQueueAgentHost.h"
#include "SorvexCore/Agent/MCPModuleTools.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolCatalog.h"
#include "SorvexCore/Agent/MCPToolContext.h"
#include "SorvexCore/Agent/MessageIDScanner.h"
#include "SorvexCore/Foundation/JSONGraphBytes.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

using nlohmann::json;

// Turns a line of JSON-RPC into answers on a stream. Reading and pricing a line is kept apart from
// serving it: read parses, trims and prepares the messages, and serve passes them on either as a
// batch or as one request. Work that needs memory waits for room on the stream, then goes through
// handleObject to a method, a resource or a tool. Built-in tools run on a judging queue and come
// back to the main queue, where the outcome is logged once and written. Replies may arrive late
// and out of order, so the state they need is shared, and a weak token tells whether the server
// still lives.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kResourceNotFound = -32002;
constexpr int kServerError = -32000;
// Used for a request that can neither start nor wait, and by refuse when it is given no needed
// size.
constexpr std::string_view kShortOfMemory =
    "Request refused: the server is short of memory while it reads another large request. Send it again in a moment.";
// Bounds how many log entries the activity resource returns.
constexpr std::int64_t kActivityShown = 20;

// A request that could not wait for its room without keeping a large request from being read.
json shortOfMemory() { return MCPWire::error(nullptr, kServerError, kShortOfMemory); }

// The id goes back just as the client sent it, so the client can match the answer to its request.
json success(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

// The pointer leads into the object itself and is valid only while that object lives unchanged. A
// missing key, or a value that is not an object, gives null.
const json* member(const json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Returns a copy, so the text outlives the message. A member of the wrong type counts as missing:
// "method": 5 is treated like no method.
std::optional<std::string> textMember(const json& object, std::string_view key) {
  const json* node = member(object, key);
  if (!node || !node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// Falls back to a shared empty object, so callers can look up members without testing first. The
// result may refer into the message and must not outlive it.
const json& objectMember(const json& object, std::string_view key) {
  static const json empty = json::object();
  const json* node = member(object, key);
  return node && node->is_object() ? *node : empty;
}

// Packs three bytes into 24 bits and emits them as four characters of 6 bits each. "Man" gives
// "TWFu"; a lone "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, padding
  // included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round to a huge number for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The cast to unsigned char matters: a byte of 0x80 or more in a signed char would otherwise
    // be widened with ones and spoil the neighbouring bits.
    auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
             static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // With two bytes left, a third character carries their last four bits; with one byte left that
    // place is padding too.
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// Starts with a provider that returns the same fixed policy policy() falls back on, so the server
// can answer before a real provider is set.
MCPServer::MCPServer(std::shared_ptr<AgentHost> host, std::shared_ptr<AgentActivityLog> activityLog)
    : host(std::move(host)),
      policyProvider([] { return AgentPolicy(false, {}, true); }),
      activityLog_(std::move(activityLog)) {}

// Asks the provider anew each time. A request that needs the policy in several places therefore
// keeps one copy, so that it is judged by the same policy from start to end.
AgentPolicy MCPServer::policy() const { return policyProvider ? policyProvider() : AgentPolicy(false, {}, true); }

// Encoded once, on first use, and shared by reference from then on.
const std::string& MCPServer::toolsListChangedNotification() {
  static const std::string line =
      MCPWire::encode(json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}).value_or("");
  return line;
}

// Built-in tools come first, then those of enabled modules, the same precedence in which run looks
// a name up. Without modules only the catalogue is listed.
std::vector<MCPTool> MCPServer::listedTools() const {
  std::vector<MCPTool> tools = MCPToolCatalog::tools();
  if (modules) {
    auto contributed = modules->enabledMCPTools();
    tools.insert(tools.end(), contributed.begin(), contributed.end());
  }
  return tools;
}

namespace {

// The answer to a line for callers that take it whole: every request starts at once.
class WholeAnswer final : public MCPAnswerStream {
 public:
  explicit WholeAnswer(std::function<void(std::optional<std::string>)> done) : done_(std::move(done)) {}

  // Room is never short here, so a request served through this stream is neither kept waiting nor
  // refused for its size.
  bool hasRoom(std::size_t) const override { return true; }
  // Resumes on the caller's own stack, before this call returns.
  void whenRoom(std::function<void()> resume, std::size_t) override { resume(); }
  void requestStarted(std::size_t) override {}
  void requestAnswered(std::size_t) override {}
  void write(std::string bytes) override {
    // The first text is taken over without a copy, which spares the common case of a single
    // answer; later ones are appended.
    if (text_.empty()) {
      text_ = std::move(bytes);
    } else {
      text_ += bytes;
    }
  }
  void writeInPieces(std::function<bool(std::string&)> pieces, std::size_t, std::size_t) override {
    // The generator appends to the text it is given and returns false when it has no more, so the
    // loop body has nothing to do.
    while (pieces(text_)) {
    }
  }
  void end() override {
    // Nothing written means that nothing is owed, as for a notification; the caller gets no value
    // then, not an empty string.
    done_(text_.empty() ? std::nullopt : std::optional<std::string>(std::move(text_)));
  }

 private:
  std::function<void(std::optional<std::string>)> done_;
  std::string text_;
};

// Tool and resource results carry what they were asked for, megabytes for a big listing: they are
// encoded off the main queue. Every other answer is small and of a size the server fixes.
bool carriesData(const json& answer) {
  auto result = answer.find("result");
  return result != answer.end() && result->is_object() && (result->contains("content") || result->contains("contents"));
}

// The texts a data-carrying answer carries in its content items.
std::size_t carriedBytes(const json& answer) {
  // Call it only after carriesData has said yes: it indexes "result" on a const object, which
  // needs the key to be there.
  std::size_t bytes = 0;
  const json& result = answer["result"];
  for (const char* key : {"content", "contents"}) {
    auto items = result.find(key);
    if (items == result.end() || !items->is_array()) continue;
    for (const auto& item : *items) {
      // For an item that is not an object the end iterator stands for "not found", so the
      // comparison below skips it. A null text, still to be made from a part, adds nothing here;
      // writeAnswer counts it through that part.
      auto text = item.is_object() ? item.find("text") : item.end();
      if (text != item.end() && text->is_string()) bytes += text->get_ref<const std::string&>().size();
      auto data = item.is_object() ? item.find("data") : item.end();
      if (data != item.end() && data->is_string()) bytes += data->get_ref<const std::string&>().size();
    }
  }
  return bytes;
}

// One answer after `prefix`; a batch's member without the line feed, which ends the whole batch.
void writeAnswer(MCPAnswerStream& stream, MCPAnswer answer, std::string idText, std::string_view prefix, bool member) {
  // Both sizes are worked out before the answer is moved into the encoder, since afterwards there
  // is nothing left to measure. The encoder is told to leave out the line feed for a batch's
  // member.
  if (carriesData(answer.message)) {
    // Held until the last piece: the answer as it is held now, what its parts are made of, and the
    // piece being made. The line: the texts it carries, and each part about as long as it holds.
    const std::size_t heldBytes = JSONGraphBytes::held(answer.message) + answer.partBytes() + 2 * MCPWire::pieceBytes;
    std::size_t lineBytes = carriedBytes(answer.message);
    for (const auto& part : answer.parts) lineBytes += part.value->heldBytes();
    return stream.writeInPieces(
        MCPWire::encodeInPieces(std::move(answer), std::move(idText), std::string(prefix), !member), heldBytes,
        lineBytes);
  }
  // Small answers are encoded in one go, straight behind the prefix. An answer with parts is first
  // put together as a whole.
  std::string out(prefix);
  // An answer object always has a line: at worst its -32603 fallback.
  if (!MCPWire::appendEncoded(out, answer.parts.empty() ? answer.message : answer.whole(), idText)) return;
  // The encoded answer ends in a line feed, which would split the batch's single line in the
  // middle of its array.
  if (member) out.pop_back();
  stream.write(std::move(out));
}

}  // namespace

namespace {

// A parsed graph shared until its last holder lets go, then released node by node.
std::shared_ptr<json> releasedWhenDone(json graph) {
  // The custom deleter must release the contents before it deletes the object, as release works on
  // a graph that still exists.
  return std::shared_ptr<json>(new json(std::move(graph)), [](json* done) {
    JSONGraphBytes::release(*done);
    delete done;
  });
}

}  // namespace

// One batch in flight: its members start in order while the stream has room, and each answer is
// written as soon as the members before it have answered, so only answers that came early wait
// here, each keeping its request's place on the stream until written. Kept alive by the members'
// pending replies and by a resume the stream holds.
struct MCPServer::Batch : std::enable_shared_from_this<Batch> {
  // The sizes of early and answered come from this->members, because the parameter of the same
  // name has already been moved from. That relies on members being declared before both fields;
  // changing the order of the fields would change what is read here.
  Batch(MCPServer& server, json::array_t members, std::vector<std::string> ids, std::vector<PreparedCall> calls,
        std::shared_ptr<MCPSession> session, std::shared_ptr<MCPAnswerStream> stream)
      : server(&server),
        alive(server.alive_),
        members(std::move(members)),
        ids(std::move(ids)),
        calls(std::move(calls)),
        session(std::move(session)),
        stream(std::move(stream)),
        early(this->members.size()),
        answered(this->members.size(), false) {
    // Fills up with empty texts where no spelled ids came along, so that an index valid for
    // members is valid for ids too.
    this->ids.resize(this->members.size());
    // A caller such as handleMessage passes no prepared calls; they are made here instead, one for
    // each member.
    if (this->calls.size() != this->members.size()) {
      this->calls.clear();
      for (auto& member : this->members) this->calls.push_back(prepare(member));
    }
  }
  // Only here is no member in use any more.
  ~Batch() { stream->letGo(releasedWhenDone(json(std::move(members)))); }

  // Starts members until one must wait for room or all have started. It is entered again from the
  // stream's resume, and picks up at started, which has not moved past the waiting member.
  void run() {
    while (started < members.size() && !ended) {
      // Tested on each turn, also after a wait, because the raw server pointer may be used only
      // while the token lives.
      if (alive.expired()) return finish();
      const std::size_t work = calls[started].workBytes;
      if (!stream->hasRoom(work)) {
        // The resume holds the batch itself, which may have no other owner if no member is
        // pending.
        if (stream->mayWaitFor(work)) return stream->whenRoom([self = shared_from_this()] { self->run(); }, work);
        const std::size_t index = started++;
        // Set to zero so that the place given back later matches the zero bytes claimed on the
        // next line.
        calls[index].workBytes = 0;
        stream->requestStarted(0);
        answer(index, shortOfMemory());
        continue;
      }
      // The index is advanced before the member is handled, since handleObject may reply within
      // the call, and what follows that reply must find this member already started.
      const std::size_t index = started++;
      stream->requestStarted(work);
      // The reply holds the batch alive until it comes. Moving the call away leaves its workBytes
      // as it was, a plain number, and that figure is read again when the place is given back.
      server->handleObject(
          members[index], session,
          [self = shared_from_this(), index](std::optional<MCPAnswer> answer) { self->answer(index, std::move(answer)); },
          std::move(calls[index]));
    }
  }

  // Stores the reply and writes the longest run of finished members from written on. With three
  // members answering in the order 1, 0, 2: reply 1 is only kept; reply 0 writes "[" and answer 0,
  // then "," and answer 1; reply 2 writes "," and answer 2, and the batch finishes.
  void answer(std::size_t index, std::optional<MCPAnswer> reply) {
    // A reply that comes after the batch was closed can't be written any more, but its place on
    // the stream still has to be given back.
    if (ended) return stream->requestAnswered(calls[index].workBytes);
    early[index] = std::move(reply);
    answered[index] = true;
    // An earlier member is still out, so this answer stays in early until that one replies.
    if (index != written) return;
    std::size_t done = 0;
    for (; written < members.size() && answered[written]; ++written, ++done) {
      std::string id = std::move(ids[written]);
      std::optional<MCPAnswer> answer = std::exchange(early[written], std::nullopt);
      // A notification replies with nothing. It still counts as written, so later members are not
      // held up, but it adds neither a bracket nor a comma.
      if (!answer) continue;
      writeAnswer(*stream, std::move(*answer), std::move(id), opened ? "," : "[", true);
      opened = true;
    }
    // After the loop: a member that has room again may start, and answer, within the call.
    const bool complete = written == members.size();
    for (std::size_t i = written - done; i < written; ++i) stream->requestAnswered(calls[i].workBytes);
    if (complete) finish();
  }

  // Closes the stream once, whether all members have answered or the server has gone; the flag
  // makes a second call do nothing.
  void finish() {
    if (std::exchange(ended, true)) return;
    // Answers kept back for a member that never comes give their places up.
    for (std::size_t i = written; i < started; ++i) {
      if (answered[i]) stream->requestAnswered(calls[i].workBytes);
    }
    // If only notifications were in the batch, no bracket was opened and the stream ends without a
    // line, not with an empty array.
    if (opened) stream->write("]\n");
    stream->end();
  }

  MCPServer* const server;
  const std::weak_ptr<const int> alive;  // the server, which may go before a waiting batch
  // Never resized once the batch runs, because handleObject is given references to its elements.
  json::array_t members;
  std::vector<std::string> ids;       // as the line spelled them; empty for none
  std::vector<PreparedCall> calls;    // each keeps its workBytes once started
  const std::shared_ptr<MCPSession> session;
  const std::shared_ptr<MCPAnswerStream> stream;
  std::vector<std::optional<MCPAnswer>> early;  // answers waiting for earlier members
  // Kept beside early because a reply without an answer is a reply too; an empty slot in early
  // could not tell it from one still awaited.
  std::vector<bool> answered;
  // Index of the next member to start. It is never behind written, since a member must start
  // before it can answer.
  std::size_t started = 0;
  std::size_t written = 0;  // members before this one have their answers written
  bool opened = false;      // the "[" is written
  bool ended = false;
};

// A line as read off the main queue: nothing to answer, the answer already encoded (a line that
// is not JSON), or what the line holds.
struct MCPServer::ParsedLine final : MCPReadLine {
  // The graph is released here for a line that was read but never served; serve moves the message
  // out first.
  ~ParsedLine() override { JSONGraphBytes::release(message); }

  // Decides what serve does: end at once, write the stored refusal, or answer the message.
  enum class Kind { blank, refused, message };
  Kind kind = Kind::blank;
  // May be empty for a refused line that held no request; the stream is then ended without a word.
  std::string refusal;
  json message;
  std::vector<std::string> ids;
  std::vector<PreparedCall> calls;  // one per message of the line
};

namespace {

// Only these methods read "params"; of an answer only the presence of "result" or "error" counts.
bool readsParams(const json& method) {
  // A method that is not a string is let through to here, because the message has not been checked
  // yet.
  if (!method.is_string()) return false;
  const auto& name = method.get_ref<const std::string&>();
  return name == "initialize" || name == "tools/call" || name == "resources/read" || name == "prompts/get";
}

// Cuts a message down to what handleObject looks at, so a large unused member is not held while
// the request waits or runs. A "ping" with params keeps its id and method only, while a
// "tools/call" keeps its params as well.
void keepServedMembers(json& message) {
  if (!message.is_object()) return;
  auto& members = message.get_ref<json::object_t&>();
  auto method = members.find("method");
  // Settled before the loop, since whether "params" stays depends on another member, wherever that
  // stands in the object.
  const bool keepParams = method != members.end() && readsParams(method->second);
  for (auto it = members.begin(); it != members.end();) {
    const std::string& key = it->first;
    if (key == "id" || key == "method" || (key == "params" && keepParams)) {
      ++it;
    } else if (key == "result" || key == "error") {
      // The key has to stay, because handleObject tells a client's answer by its presence; only
      // the contents are let go.
      JSONGraphBytes::release(it->second);
      ++it;
    } else {
      JSONGraphBytes::release(it->second);
      // Erasing returns the next member, so the loop must not step forward as well; key refers to
      // the erased entry and is dead after this.
      it = members.erase(it);
    }
  }
}

}  // namespace

void MCPServer::handle(std::string line, std::shared_ptr<MCPSession> session, Reply reply) {
  serveLine(std::move(line), std::move(session), std::make_shared<WholeAnswer>(std::move(reply)));
}

// Does the costly part of a line without touching a session or the host, and leaves the result for
// serve. A line that can't be parsed, or has too many members, comes back as a finished refusal,
// not as an error to the caller.
std::unique_ptr<MCPReadLine> MCPServer::read(std::string line) const {
  auto read = std::make_unique<ParsedLine>();
  std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
  // A line of blanks and tabs stays of kind blank and gets no answer at all.
  if (line.find_first_not_of(" \t") == std::string::npos) return read;
  auto parsed = parseJSONMessageLine(line, maxBatchMembers);
  if (!parsed) {
    // Neither refusal can name a request, as no message was read, so the id is null.
    json refusal = parsed.error().tooManyMembers
                       ? MCPWire::error(nullptr, kInvalidRequest,
                               "Invalid Request: batch of more than " + std::to_string(maxBatchMembers) + " members")
                       : MCPWire::error(nullptr, kParseError, "Parse error: not valid JSON");
    read->kind = ParsedLine::Kind::refused;
    read->refusal = MCPWire::encode(refusal).value_or("");
    return read;
  }
  read->kind = ParsedLine::Kind::message;
  read->ids.assign(parsed->ids.begin(), parsed->ids.end());
  read->message = std::move(parsed->value);
  if (read->message.is_array()) {
    // One call is made for each member, even for one that is not an object, so that the counts
    // match and Batch need not prepare them again. An empty array passes through with no calls and
    // is refused in answer.
    read->calls.reserve(read->message.size());
    for (auto& member : read->message) {
      // Trimmed first, so prepare finds "params" only for a method that reads them.
      keepServedMembers(member);
      read->calls.push_back(prepare(member));
    }
  } else {
    keepServedMembers(read->message);
    read->calls.push_back(prepare(read->message));
  }
  return read;
}

// Estimates, before the line is parsed, the memory its graph and prepared calls will take.
std::size_t MCPServer::readCost(std::string_view line) const {
  // Each message's prepared call, with the activity log's summary of at most 240 characters.
  constexpr std::size_t kCallBytes = sizeof(PreparedCall) + JSONGraphBytes::chunk(4 * 240 + 1);
  const JSONGraphBytes::Line measured = JSONGraphBytes::measureLine(line);
  // The room for the calls is counted as a power of two: 5 messages count as 8 slots, and a line
  // with none still counts as 1.
  return measured.bytes + JSONGraphBytes::chunk(std::bit_ceil(std::max<std::size_t>(measured.messages, 1)) *
                                                sizeof(PreparedCall)) +
         measured.messages * kCallBytes;
}

// Builds the refusal for a line that is not going to be parsed. It only scans for the ids, so each
// request can still be answered under its own id without a graph being built.
std::unique_ptr<MCPReadLine> MCPServer::refuse(std::string line, std::size_t neededBytes,
                                               std::size_t limitBytes) const {
  auto read = std::make_unique<ParsedLine>();
  MessageIDScanner scanner;
  scanner.feed(line);
  const bool json = scanner.finish();
  const std::string message =
      neededBytes == 0
          ? std::string(kShortOfMemory)
          : "Request too large: reading it would take " + std::to_string(neededBytes >> 20) + " MiB, more than the " +
                std::to_string(limitBytes >> 20) + " MiB the server holds for one client";
  read->kind = ParsedLine::Kind::refused;
  // In a line that is not JSON the ids found can't be relied on, so one error with a null id
  // answers for it.
  if (!json) {
    read->refusal = MCPWire::encode(MCPWire::error(nullptr, kServerError, message)).value_or("");
    return read;
  }
  std::string answers;
  for (const auto& each : scanner.messages()) {
    // Notifications and the client's own answers are owed nothing, not even a refusal.
    if (!each.isRequest()) continue;
    if (!answers.empty()) answers += ',';
    MCPWire::appendEncoded(answers, MCPWire::error(nullptr, kServerError, message), each.id);
    // Drops the line feed that ends each encoded error, so that the errors can be joined by
    // commas. Requests 1 and 2 of a batch give "[", two errors and "]" on one line.
    answers.pop_back();
  }
  if (answers.empty()) return read;
  read->refusal = scanner.isObjectLine() ? answers + "\n" : "[" + answers + "]\n";
  return read;
}

// Makes a tiny message out of the start of a line, holding just its id and an empty method, so
// that the request can still be named once the rest is dropped. Without a usable id the result is
// empty.
std::string MCPServer::keptOfRefused(std::string_view seen) const {
  // The last "id" begun, as written; none once longer than kept.
  struct SeenID final : MessageIDScanner::Listener {
    void idStarted(std::size_t at) override {
      // A later id replaces an earlier one, and with it the verdict that the earlier one was too
      // long.
      id.clear();
      offset = at;
      fits = true;
    }
    void idBytes(std::string_view bytes) override {
      // Once an id is too long, fits stays false until the next one starts, so no shortened id is
      // ever kept.
      if (fits && id.size() + bytes.size() > maxKeptIDBytes) fits = false;
      if (fits) id += bytes;
    }
    void messageEnded(const MessageIDScanner::MessageEnd&) override {}

    std::string id;
    std::size_t offset = 0;
    bool fits = false;
  } listener;
  MessageIDScanner scanner(listener);
  scanner.feed(seen);
  // A batch has several ids and can't be reduced to one, and a null id asks for no answer.
  if (!scanner.isObjectLine() || !listener.fits || listener.id.empty() || listener.id == "null") return {};
  // Whole only where a byte of the line follows its last: a number or text cut short is not the id.
  const std::size_t end = listener.offset + listener.id.size();
  // From {"id":7 alone nothing is kept, as the 7 at offset 6 ends where the text ends and could be
  // the start of 70. From {"id":7, the id is whole and is kept.
  if (end >= seen.size() || seen.substr(listener.offset, listener.id.size()) != listener.id) return {};
  return R"({"id":)" + listener.id + R"(,"method":""})";
}

// Takes over what read or refuse has made. The stream is ended here, or passed to answer, which
// sees to its end; a null line, or one of another type, simply ends it.
void MCPServer::serve(std::unique_ptr<MCPReadLine> line, std::shared_ptr<MCPSession> session,
                      std::shared_ptr<MCPAnswerStream> stream) {
  auto* read = dynamic_cast<ParsedLine*>(line.get());
  if (!read || read->kind == ParsedLine::Kind::blank) return stream->end();
  if (read->kind == ParsedLine::Kind::refused) {
    if (!read->refusal.empty()) stream->write(std::move(read->refusal));
    return stream->end();
  }
  answer(std::move(read->message), std::move(read->ids), std::move(read->calls), std::move(session),
         std::move(stream));
}

// Splits by shape: a batch with members, an empty batch, or one message. A message that is neither
// array nor object goes on to handleObject, which refuses it.
void MCPServer::answer(json message, std::vector<std::string> ids, std::vector<PreparedCall> calls,
                       std::shared_ptr<MCPSession> session, std::shared_ptr<MCPAnswerStream> stream) {
  if (message.is_array() && !message.empty()) {
    // The batch is held here only until run returns. After that the pending replies and the
    // stream's resume own it.
    auto batch = std::make_shared<Batch>(*this, std::move(message.get_ref<json::array_t&>()), std::move(ids),
                                         std::move(calls), std::move(session), std::move(stream));
    return batch->run();
  }
  std::string id = ids.empty() ? std::string() : std::move(ids.front());
  if (message.is_array()) {
    writeAnswer(*stream, MCPWire::error(nullptr, kInvalidRequest, "Invalid Request: empty batch"), std::move(id), "",
                false);
    return stream->end();
  }
  // Prepared only if the caller did not do so, and before the message is moved into its shared
  // holder, because prepare takes the arguments out of it.
  PreparedCall call = calls.empty() ? prepare(message) : std::move(calls.front());
  answerOne(releasedWhenDone(std::move(message)), std::move(id), std::move(call), std::move(session),
            std::move(stream));
}

// A request whose work needs room waits for it, as a batch's member does.
void MCPServer::answerOne(std::shared_ptr<json> message, std::string id, PreparedCall call,
                          std::shared_ptr<MCPSession> session, std::shared_ptr<MCPAnswerStream> stream) {
  const std::size_t work = call.workBytes;
  // There is no room and waiting is not allowed, so the request is refused at once. No place was
  // claimed, so none is given back.
  if (work > 0 && !stream->hasRoom(work) && !stream->mayWaitFor(work)) {
    writeAnswer(*stream, shortOfMemory(), std::move(id), "", false);
    stream->end();
    return stream->letGo(std::move(message));
  }
  if (work > 0 && !stream->hasRoom(work)) {
    // Queued work is copyable: what it carries is shared.
    auto waiting = std::make_shared<std::tuple<std::string, PreparedCall>>(std::move(id), std::move(call));
    return stream->whenRoom(
        [this, alive = std::weak_ptr<const int>(alive_), message, waiting, session, stream] {
          // Comes before any use of the server's members, as the server may have gone while the
          // request waited; the stream is then ended without an answer.
          if (alive.expired()) return stream->end();
          // Goes through the whole function again and so tests the room afresh, since having been
          // resumed does not by itself claim any.
          answerOne(message, std::move(std::get<0>(*waiting)), std::move(std::get<1>(*waiting)), session, stream);
        },
        work);
  }
  // Requests without a work size skip both this and the matching requestAnswered below; the two
  // must stay in step or the stream's count would drift.
  if (work > 0) stream->requestStarted(work);
  // The answer is handed to the stream before its place is given up, and the end comes last. The
  // id is moved out, so this may be called only once.
  auto write = [stream, id = std::move(id), work](std::optional<MCPAnswer> answer) mutable {
    if (answer) writeAnswer(*stream, std::move(*answer), std::move(id), "", false);
    if (work > 0) stream->requestAnswered(work);
    stream->end();
  };
  handleObject(*message, session, std::move(write), std::move(call));
  // The message must last until handleObject returns, because it works on references into it.
  // Replies that come later use their own copies of the id and uri.
  stream->letGo(std::move(message));
}

// Serves a message that is already parsed by way of the text form: the answer is collected whole
// and parsed back. Nothing to answer, or text that does not parse, gives no value.
void MCPServer::handleMessage(const json& message, std::shared_ptr<MCPSession> session, JSONReply reply) {
  answer(message, {}, {}, std::move(session),
         std::make_shared<WholeAnswer>([reply = std::move(reply)](std::optional<std::string> text) {
           if (!text) return reply(std::nullopt);
           auto parsed = parseJSONObjectGraph(*text);
           reply(parsed ? std::optional<json>(std::move(*parsed)) : std::nullopt);
         }));
}

// Works out what a message will cost and moves its arguments out of it, so it must run once per
// message: a second run would find them gone. Methods other than resources/read and tools/call
// keep a work size of zero and start without waiting for room.
MCPServer::PreparedCall MCPServer::prepare(json& message) {
  PreparedCall call;
  if (!message.is_object()) return call;
  const auto method = textMember(message, "method");
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return call;
  if (method == "resources/read") {
    if (auto uri = textMember(*params, "uri")) call.workBytes = resourceBytes(*uri);
    return call;
  }
  if (method != "tools/call") return call;
  // Arguments that are missing or not an object become an empty object, so a tool always has one
  // to read from.
  json arguments = json::object();
  if (auto given = params->find("arguments"); given != params->end() && given->is_object()) {
    arguments = std::move(*given);
  }
  // Summed up before the move on the next line takes the arguments away.
  call.summary = AgentActivityLog::summarize(arguments);
  call.arguments.emplace(std::move(arguments));
  if (auto name = textMember(*params, "name")) call.workBytes = workBytes(*name, *call.arguments);
  return call;
}

// Checks the message, then picks the method by name and replies with a result, an error or
// nothing. A tool call or a panel resource may reply after this has returned.
void MCPServer::handleObject(const json& message, const std::shared_ptr<MCPSession>& session, AnswerReply reply,
                             PreparedCall call) {
  if (!message.is_object()) return reply(MCPWire::error(nullptr, kInvalidRequest, "Invalid Request"));
  const json* idNode = member(message, "id");
  // A null id is treated like none, so such a message is a notification and gets no answer even if
  // its method is unknown.
  const bool hasID = idNode && !idNode->is_null();
  auto method = textMember(message, "method");
  const json& params = objectMember(message, "params");

  if (!method) {
    // An answer from the client has an id but no method; replying to it with an error would answer
    // an answer.
    if (hasID && (message.contains("result") || message.contains("error"))) return reply(std::nullopt);
    return reply(MCPWire::error(idNode ? *idNode : json(nullptr), kInvalidRequest, "Invalid Request: missing method"));
  }
  if (!hasID) {
    if (*method == "notifications/initialized") session->initialized = true;
    return reply(std::nullopt);
  }
  const json& id = *idNode;

  if (*method == "initialize") return reply(success(id, initialize(params, *session)));
  if (*method == "ping") return reply(success(id, json::object()));
  if (*method == "tools/list") {
    json tools = json::array();
    for (const auto& tool : listedTools()) tools.push_back(tool.json());
    return reply(success(id, {{"tools", std::move(tools)}}));
  }
  if (*method == "tools/call") {
    auto name = textMember(params, "name");
    if (!name) return reply(MCPWire::error(id, kInvalidParams, "Invalid params: tools/call needs a tool name"));
    // The name of a switched-off module's tool passes this test too. It is refused in run, with a
    // text the agent can act on, and not as an unknown tool here.
    if (!MCPToolCatalog::tool(*name) && !(modules && modules->mcpTool(*name))) {
      return reply(MCPWire::error(id, kInvalidParams, "Unknown tool: " + *name + ". Call tools/list for the available tools."));
    }
    // The id is copied into the reply because the message may be let go before the tool has
    // finished.
    return callTool(*name, std::move(call), session,
                    [id, reply = std::move(reply)](MCPAnswer result) { reply(std::move(result).success(id)); });
  }
  if (*method == "resources/list") return reply(success(id, {{"resources", MCPGuidance::resources()}}));
  if (*method == "resources/templates/list") return reply(success(id, {{"resourceTemplates", json::array()}}));
  if (*method == "resources/read") {
    auto uri = textMember(params, "uri");
    if (!uri) return reply(MCPWire::error(id, kInvalidParams, "Invalid params: resources/read needs a uri"));
    return readResource(*uri, [id, uri = *uri, reply = std::move(reply)](std::optional<MCPAnswer::Value> value) {
      if (!value) return reply(MCPWire::error(id, kResourceNotFound, "Resource not found: " + uri));
      // The text is a null placeholder that the part below fills in while the answer is written,
      // so a large panel is not first turned into one long string.
      MCPAnswer result(
          json{{"contents", json::array({{{"uri", uri}, {"mimeType", "application/json"}, {"text", nullptr}}})}});
      result.parts.push_back({json::json_pointer("/contents/0/text"),
                              std::make_shared<const MCPAnswer::Value>(std::move(*value)), true});
      reply(std::move(result).success(id));
    });
  }
  if (*method == "prompts/list") return reply(success(id, {{"prompts", MCPGuidance::prompts()}}));
  if (*method == "prompts/get") {
    auto name = textMember(params, "name");
    if (!name) return reply(MCPWire::error(id, kInvalidParams, "Invalid params: prompts/get needs a name"));
    auto answer = MCPGuidance::prompt(*name, objectMember(params, "arguments"));
    if (!answer) return reply(MCPWire::error(id, kInvalidParams, "Unknown prompt: " + *name));
    return reply(success(id, std::move(*answer)));
  }
  reply(MCPWire::error(id, kMethodNotFound, "Method not found: " + *method));
}

// Agrees on the protocol version and notes the client on the session. A version the server
// supports is echoed back; for any other, or none, the latest is offered.
json MCPServer::initialize(const json& params, MCPSession& session) const {
  std::string requested = textMember(params, "protocolVersion").value_or(std::string(latestProtocolVersion));
  bool supported = std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), requested) !=
                   supportedProtocolVersions.end();
  std::string version = supported ? requested : std::string(latestProtocolVersion);
  session.protocolVersion = version;
  if (const json* info = member(params, "clientInfo"); info && info->is_object()) {
    // An empty or missing name leaves the session's name as it was, while a missing version clears
    // the old one.
    if (auto name = textMember(*info, "name"); name && !name->empty()) session.clientName = *name;
    session.clientVersion = textMember(*info, "version").value_or("");
  }
  return {{"protocolVersion", version},
          {"capabilities",
           {{"tools", {{"listChanged", true}}},
            {"resources", {{"subscribe", false}, {"listChanged", false}}},
            {"prompts", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", serverName}, {"title", serverTitle}, {"version", serverVersion}}},
          {"instructions", MCPGuidance::instructions(policy())}};
}

// Replies with a value for a known address and with none for an unknown one, which handleObject
// turns into its "not found" error. Panel resources reply later on the main queue; the others
// reply within the call.
void MCPServer::readResource(std::string uri, std::function<void(std::optional<MCPAnswer::Value>)> reply) const {
  const AgentPolicy current = policy();
  const json notReady = {{"error", "Sorvex window is not ready"}};
  json object;
  if (uri == "sorvex://state" || uri == "sorvex://panel/left" || uri == "sorvex://panel/right") {
    // The address is known, only the window is missing, so this is a readable value with an error
    // text and not "not found".
    if (!host) return reply(MCPAnswer::Value{notReady, {}});
    // The panels' folders are judged off the main queue, as a tool's paths are, and before the
    // host is asked what they hold.
    auto first = std::make_shared<const AgentAppState>(host->appState(0, snapshotBytes));
    return judgingQueue().async([uri, current, first = std::move(first), host = host, reply]() {
      const AgentPanelFolder left(first->left, current);
      const AgentPanelFolder right(first->right, current);
      const std::size_t share = resourceBytes(uri);
      auto state = std::make_shared<const AgentAppState>(
          MainQueueAgentHost(host, judgingQueue()).appState(resourceEntries, share));
      // A panel too large for the resource's share is answered with advice, and none of its
      // entries are listed.
      if (state->overHeld) {
        const json refused = {{"error", overHeldRefusal("The panels' entries and marked paths", share, "resource",
                                                        "Ask for the panel with list_panel and a smaller max_entries.")}};
        return DispatchQueue::main().async([reply, refused] { reply(MCPAnswer::Value{refused, {}}); });
      }
      // The address is one of three by now, so once the state is ruled out the ending alone tells
      // left from right.
      auto value = uri == "sorvex://state" ? AgentPanelViews::stateValue(state, current, left, right, resourceEntries)
                   : uri.ends_with("left") ? AgentPanelViews::panelValue(state, ScriptPanelSide::left, left, resourceEntries)
                                           : AgentPanelViews::panelValue(state, ScriptPanelSide::right, right, resourceEntries);
      DispatchQueue::main().async([reply, value = std::move(value)] { reply(value); });
    });
  }
  if (uri == "sorvex://commands") {
    json commands = json::array();
    if (host) {
      for (const auto& command : host->commands()) {
        commands.push_back({{"id", command.id},
                            {"title", command.title},
                            {"category", command.category},
                            {"shortcuts", command.shortcuts},
                            {"available", command.isAvailable}});
      }
    }
    object = {{"commands", std::move(commands)}};
  } else if (uri == "sorvex://themes") {
    json themes = json::array();
    if (host) {
      for (const auto& theme : host->themes()) {
        themes.push_back({{"name", theme.name},
                          {"appearance", theme.appearance},
                          {"active", theme.isActive},
                          {"built_in", theme.isBuiltIn}});
      }
    }
    object = {{"themes", std::move(themes)}};
  } else if (uri == "sorvex://activity") {
    json activity = json::array();
    // The log belongs to the server and not to the window, so this works without a host.
    for (const auto& entry : activityLog_->recent(kActivityShown)) activity.push_back(entry.json());
    object = {{"activity", std::move(activity)}};
  } else {
    return reply(std::nullopt);
  }
  reply(MCPAnswer::Value{std::move(object), {}});
}

// For callers that want the answer as one JSON object, with the parts already filled in.
json MCPServer::toolResult(MCPToolOutcome outcome) { return toolAnswer(std::move(outcome)).whole(); }

// A JSON result's text, when the tool gives none, is its object's text, made as it is written.
MCPAnswer MCPServer::toolAnswer(MCPToolOutcome outcome) {
  // The alternatives are visited by non-const reference so that the large texts and lists in them
  // can be moved out.
  return std::visit(
      [](auto& value) -> MCPAnswer {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, MCPToolOutcome::JSON>) {
          MCPAnswer answer(json{{"content", json::array({{{"type", "text"}, {"text", nullptr}}})},
                                {"structuredContent", nullptr},
                                {"isError", false}});
          // Shared, because the structured content and, when the tool gave no text, the text item
          // are made from the same value. Only the second use may move the pointer.
          auto object = std::make_shared<const MCPAnswer::Value>(
              MCPAnswer::Value{std::move(value.object), std::move(value.lists)});
          answer.parts.push_back({json::json_pointer("/structuredContent"), object, false});
          if (value.text) {
            // Read results carry large texts: moved, not copied.
            answer.message["content"][0]["text"] = std::move(*value.text);
          } else {
            answer.parts.push_back({json::json_pointer("/content/0/text"), std::move(object), true});
          }
          return answer;
        } else if constexpr (std::is_same_v<T, MCPToolOutcome::Image>) {
          // The image's details go along as a second, textual item, so a client that can't show
          // pictures still gets them.
          return json{{"content", json::array({{{"type", "image"}, {"data", base64(value.png)}, {"mimeType", "image/png"}},
                                               {{"type", "text"}, {"text", MCPWire::jsonText(value.object)}}})},
                      {"isError", false}};
        } else {
          // A tool's failure is a successful JSON-RPC result marked isError, so its text reaches
          // the agent; protocol errors are kept for calls that never got to a tool.
          return json{{"content", json::array({{{"type", "text"}, {"text", value.text}}})}, {"isError", true}};
        }
      },
      outcome.value);
}

std::function<void(MCPToolOutcome)> MCPServer::toolCallCompletion(std::shared_ptr<AgentActivityLog> log,
                                                                  std::shared_ptr<MCPSession> session, std::string tool,
                                                                  std::string summary, double startUptime,
                                                                  std::function<void(json)> completion) {
  return toolCallAnswer(std::move(log), std::move(session), std::move(tool), std::move(summary), startUptime,
                        [completion = std::move(completion)](MCPAnswer answer) { completion(answer.whole()); });
}

// Wraps the completion so that one call leaves one log entry and one answer. The flag is shared,
// because copies of the returned function must count as the same call.
std::function<void(MCPToolOutcome)> MCPServer::toolCallAnswer(std::shared_ptr<AgentActivityLog> log,
                                                              std::shared_ptr<MCPSession> session, std::string tool,
                                                              std::string summary, double startUptime,
                                                              std::function<void(MCPAnswer)> completion) {
  auto reported = std::make_shared<bool>(false);
  return [=](MCPToolOutcome outcome) {
    if (std::exchange(*reported, true)) return;
    // Never below zero, even if the start time given lies ahead of the clock.
    double duration = std::max(0.0, Clock::shared()->uptime() - startUptime);
    bool ok = true;
    std::optional<std::string> message;
    // Only images and failures leave a note in the log, such as "2048 bytes"; a JSON result is
    // logged without one.
    if (const auto* image = std::get_if<MCPToolOutcome::Image>(&outcome.value)) {
      message = std::to_string(image->png.size()) + " bytes";
    } else if (const auto* failure = std::get_if<MCPToolOutcome::Failure>(&outcome.value)) {
      ok = false;
      message = failure->text;
    }
    // Logged before the outcome is moved into the answer and before the client hears of it.
    log->record(session->clientName, tool, summary, ok, std::move(message), duration);
    completion(toolAnswer(std::move(outcome)));
  };
}

void MCPServer::callTool(const std::string& name, PreparedCall call, const std::shared_ptr<MCPSession>& session,
                         std::function<void(MCPAnswer)> completion) {
  // Taken before anything else, so the logged duration includes the time spent waiting for the
  // judging queue.
  double start = Clock::shared()->uptime();
  // Read with the line, off the main queue: moved here, never copied.
  MCPToolArguments arguments = call.arguments ? std::move(*call.arguments) : MCPToolArguments();
  run(name, std::move(arguments),
      toolCallAnswer(activityLog_, session, name, std::move(call.summary), start, std::move(completion)));
}

// Refuses what can be refused at once, takes a snapshot of the panels, and then follows one of two
// ways: a module's handler is called directly, a built-in tool goes to the judging queue. The
// checks come in order: host, module switched on, read-only policy, side.
void MCPServer::run(const std::string& name, MCPToolArguments arguments, std::function<void(MCPToolOutcome)> done) {
  if (!host) return done(MCPToolOutcome::failure("The Sorvex window is not ready yet. Try again in a moment."));
  const AgentPolicy current = policy();
  const MCPTool* tool = MCPToolCatalog::tool(name);
  std::optional<MCPModuleTools::ModuleTool> moduleTool;
  // Modules are asked only for names the catalogue lacks, so a module can't take the place of a
  // built-in tool.
  if (!tool && modules) {
    moduleTool = modules->mcpTool(name);
    if (moduleTool) {
      if (!modules->isEnabled(moduleTool->module)) {
        return done(MCPToolOutcome::failure(name + " is not available: " + modules->displayName(moduleTool->module) +
                                            " is turned off in Settings \u203a Features."));
      }
      // Points into the local moduleTool, so it is good only within this function and must not be
      // captured by the queued work.
      tool = &moduleTool->tool;
    }
  }
  if (tool && current.readOnly && tool->mutating) return done(MCPToolOutcome::failure(readOnlyRefusal(name)));
  ScriptPanelSide side = ScriptPanelSide::active;
  // Without a "side" the active panel is meant. A text that does not parse is refused, as falling
  // back could make the tool act on the wrong panel.
  if (auto given = arguments.string("side")) {
    auto parsed = arguments.side();
    if (!parsed) {
      return done(MCPToolOutcome::failure("Invalid side \"" + *given + "\": use active, other, left or right."));
    }
    side = *parsed;
  }
  // The call reads its panels' folders and marked counts; marked paths past the figure are not made.
  AgentAppState state = host->appState(0, snapshotBytes);
  const AgentPanelSnapshot& active = state.activePanel();
  // A virtual panel has no folder on disk to resolve relative paths against, so the home folder
  // takes its place. This must be read before the state is moved into the call, since active
  // refers into it.
  std::string base = active.isVirtual ? homeDirectory().string() : active.cwd;
  if (moduleTool) {
    // A module's handler is called where the host is, and judges what it takes as it sees fit.
    auto handler = modules->mcpHandler(name);
    // The tool may be listed and yet have no handler to call; that is answered as an unknown tool.
    if (!handler) return done(MCPToolOutcome::failure("Unknown tool: " + name));
    MCPToolCall call(name, std::move(arguments), current, std::move(state), host, std::move(base));
    // What the call judged is pinned for it until its answer is sent, and for nothing after.
    auto answer = [pinned = call.fence.pinned(), done = std::move(done)](MCPToolOutcome outcome) {
      pinned.release();
      done(std::move(outcome));
    };
    return handler(std::move(call), std::move(answer));
  }
  // A built-in tool judges its paths, walking them name by name on the file system, off the main
  // queue: a path that takes long to walk, or a file system that does not answer, holds no other
  // client. What it asks of the host reaches the host on the main queue, and so does its answer.
  judgingQueue().async([name, arguments = std::move(arguments), current, state = std::move(state), host = host,
                        base = std::move(base), side, done = std::move(done), modules = modules,
                        alive = std::weak_ptr<const void>(alive_)]() mutable {
    // The host is wrapped, so that a tool running on this queue reaches it through the main queue
    // and never directly.
    MCPToolCall call(name, std::move(arguments), current, std::move(state),
                     std::make_shared<MainQueueAgentHost>(host, judgingQueue()), std::move(base));
    // What the call judged is pinned for it until its answer is sent, and for nothing after.
    auto answer = [pinned = call.fence.pinned(), done](MCPToolOutcome outcome) {
      pinned.release();
      DispatchQueue::main().async([done, outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
    };
    auto context = std::make_shared<const MCPToolContext>(
        MCPToolContext{std::move(call), side, std::move(answer), modules, std::move(alive)});
    // The first group that knows the name takes the call and the second is then not asked. Only if
    // both return false has nobody answered, and the next line does.
    if (runPanelTool(name, context) || runReadingTool(name, context)) return;
    context->done(MCPToolOutcome::failure("Unknown tool: " + name));
  });
}

// One shared queue for tool calls and panel resources, so both keep slow file system work off the
// main queue.
DispatchQueue& MCPServer::judgingQueue() { return DispatchQueue::global(QualityOfService::userInitiated); }

}  // namespace sorvex
