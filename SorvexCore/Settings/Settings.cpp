/*
 * Turns the settings into a JSON tree and back, and compares them. Reading passes each object
 * through readObject and an ObjectReader, which calls one read function per member and hands it a
 * path such as "left.sort.key"; writing collects members in an ObjectWriter. Either way the first
 * problem ends in a SettingsCodingError that names its place, and no partial result is returned.
 * The per-tab lists are stored as raw values, and the tab accessors translate them, replacing
 * values they do not know. Equality treats canonically equivalent Unicode texts as the same.
 */
#include "SorvexCore/Settings/Settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

using Json = nlohmann::json;

// The result of a reading step, and of a writing step that can fail: the value, or the error with
// its path.
template <class T>
using Decoded = std::expected<T, SettingsCodingError>;

// An empty parent stands for the root, so "left" stays "left" and its member becomes "left.sort".
// Keys are not escaped: one that contains a dot looks like two levels in the path.
std::string joinPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path(parent);
  path += '.';
  path += key;
  return path;
}

// Positions count from zero, so the third path of the left panel is "left.paths[2]".
std::string indexPath(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

// The first field of the error tells writing from reading; description picks its opening sentence
// by it.
std::unexpected<SettingsCodingError> readFailure(std::string path, std::string reason) {
  return std::unexpected(SettingsCodingError{false, std::move(path), std::move(reason)});
}

std::unexpected<SettingsCodingError> writeFailure(std::string path, std::string reason) {
  return std::unexpected(SettingsCodingError{true, std::move(path), std::move(reason)});
}

// --- Reading single values -------------------------------------------------------------------

Decoded<bool> readBool(const Json& node, const std::string& path) {
  // Only true and false pass; 0, 1 and "true" are refused, not converted.
  if (!node.is_boolean()) return readFailure(path, "expected a Boolean");
  return node.get<bool>();
}

Decoded<double> readDouble(const Json& node, const std::string& path) {
  // Accepts integers as well, so a width written as 120 reads as 120.0.
  if (!node.is_number()) return readFailure(path, "expected a number");
  return node.get<double>();
}

Decoded<std::int64_t> readInteger(const Json& node, const std::string& path) {
  // Must come before the general integer test, which in nlohmann/json also accepts unsigned
  // numbers. Without the range check, 9223372036854775808 would turn into a negative number.
  if (node.is_number_unsigned()) {
    auto value = node.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return readFailure(path, "integer out of range");
    return static_cast<std::int64_t>(value);
  }
  if (node.is_number_integer()) return node.get<std::int64_t>();
  if (node.is_number_float()) {
    double value = node.get<double>();
    // Whole numbers written as 7.0 or 1e3 are integers too; anything with a fraction is not.
    if (!std::isfinite(value) || std::trunc(value) != value) return readFailure(path, "expected an integer");
    // The limits are -2^63 and 2^63. The upper one is excluded because the largest 64-bit integer,
    // 2^63 - 1, has no exact double; 2^63 itself would overflow the cast below, which is undefined
    // behaviour.
    if (value < -9223372036854775808.0 || value >= 9223372036854775808.0)
      return readFailure(path, "integer out of range");
    return static_cast<std::int64_t>(value);
  }
  return readFailure(path, "expected an integer");
}

Decoded<std::string> readString(const Json& node, const std::string& path) {
  if (!node.is_string()) return readFailure(path, "expected a string");
  return node.get<std::string>();
}

// The type E selects the fromRaw specialization. Text that names no case is an error here, unlike
// in the tab accessors, which fall back to a default.
template <class E>
Decoded<E> readEnumeration(const Json& node, const std::string& path) {
  auto text = readString(node, path);
  if (!text) return std::unexpected(text.error());
  auto value = fromRaw<E>(*text);
  if (!value) return readFailure(path, "unknown value \"" + *text + "\"");
  return *value;
}

// The first bad element rejects the whole list, and its position goes into the path. Null elements
// are not skipped: they go to readElement like the others, so a null among texts fails.
template <class T, class ReadElement>
Decoded<std::vector<T>> readList(const Json& node, const std::string& path, ReadElement readElement) {
  if (!node.is_array()) return readFailure(path, "expected an array");
  std::vector<T> list;
  list.reserve(node.size());
  for (std::size_t index = 0; index < node.size(); ++index) {
    auto element = readElement(node[index], indexPath(path, index));
    if (!element) return std::unexpected(element.error());
    list.push_back(std::move(*element));
  }
  return list;
}

// Each key extends the path, so a bad width is reported as "left.columnWidths.name". A null value
// is handed to readElement, whereas ObjectReader takes a null member as missing.
template <class T, class ReadElement>
Decoded<std::map<std::string, T>> readMap(const Json& node, const std::string& path, ReadElement readElement) {
  if (!node.is_object()) return readFailure(path, "expected an object");
  std::map<std::string, T> map;
  for (const auto& [key, value] : node.items()) {
    auto element = readElement(value, joinPath(path, key));
    if (!element) return std::unexpected(element.error());
    map.insert_or_assign(key, std::move(*element));
  }
  return map;
}

// The path goes unused and is there only so that the function fits the element reader that readMap
// calls.
Decoded<JSONValue> readJSONValue(const Json& node, const std::string&) { return JSONValue::fromAny(node); }

Decoded<SortDescriptor> readSortDescriptor(const Json& node, const std::string& path) {
  if (!node.is_object()) return readFailure(path, "expected an object");
  auto key = node.find("key");
  // Both members are looked up before either is decoded. An object with an unknown key and no
  // "ascending" therefore reports the missing member and not the unknown key.
  if (key == node.end() || key->is_null()) return readFailure(joinPath(path, "key"), "missing");
  auto ascending = node.find("ascending");
  if (ascending == node.end() || ascending->is_null()) return readFailure(joinPath(path, "ascending"), "missing");
  auto sortKey = readEnumeration<SortKey>(*key, joinPath(path, "key"));
  if (!sortKey) return std::unexpected(sortKey.error());
  auto isAscending = readBool(*ascending, joinPath(path, "ascending"));
  if (!isAscending) return std::unexpected(isAscending.error());
  return SortDescriptor{*sortKey, *isAscending};
}

// --- Reading members of an object ------------------------------------------------------------

// Reads the members of one object in declaration order; the first problem wins.
class ObjectReader {
 public:
  // Keeps a reference to the node, not a copy, so the node must outlive the reader.
  ObjectReader(const Json& node, std::string path) : node_(node), path_(std::move(path)) {}

  // To be checked before members are read. On a number or a text, find would simply find nothing,
  // and an object whose members all have defaults would then be accepted as if it were empty.
  bool isObject() const { return node_.is_object(); }
  std::unexpected<SettingsCodingError> notAnObject() const { return readFailure(path_, "expected an object"); }
  const std::optional<SettingsCodingError>& error() const { return error_; }

  // A required member: missing or null fails.
  template <class T, class Read>
  void required(std::string_view key, T& into, Read read) {
    // After the first error the remaining calls do nothing, so the order of the calls decides
    // which problem is reported.
    if (error_) return;
    const Json* value = find(key);
    if (!value) {
      error_ = SettingsCodingError{false, joinPath(path_, key), "missing"};
      return;
    }
    assign(key, *value, into, read);
  }

  // An optional member: missing or null leaves it absent.
  template <class T, class Read>
  void optional(std::string_view key, std::optional<T>& into, Read read) {
    if (error_) return;
    // Clears first, so a missing member ends up absent whatever the target held before.
    into.reset();
    const Json* value = find(key);
    if (!value) return;
    // Decoded into a separate value, so that a failure leaves the target absent and not half
    // filled. T must be default constructible for this.
    T decoded{};
    if (assign(key, *value, decoded, read)) into = std::move(decoded);
  }

  // A member with a default: missing or null keeps the value already there.
  template <class T, class Read>
  void defaulted(std::string_view key, T& into, Read read) {
    if (error_) return;
    // Only a missing or null member falls back to the default; a value of the wrong type is still
    // an error.
    if (const Json* value = find(key)) assign(key, *value, into, read);
  }

 private:
  const Json* find(std::string_view key) const {
    auto it = node_.find(key);
    // The one place where null and missing become the same. The three kinds of member differ only
    // in what they make of the null pointer.
    if (it == node_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  template <class T, class Read>
  bool assign(std::string_view key, const Json& value, T& into, Read read) {
    // The member's key is added to the path here, so a nested reader starts from the full path of
    // its own object. The target changes only after the value has been decoded.
    auto decoded = read(value, joinPath(path_, key));
    if (!decoded) {
      error_ = decoded.error();
      return false;
    }
    into = std::move(*decoded);
    return true;
  }

  // Refers to the caller's node; the pointers that find returns lead into it as well.
  const Json& node_;
  std::string path_;
  std::optional<SettingsCodingError> error_;
};

// Reads one object into `value`: `members` reads each member with the reader, the first problem wins.
template <class T, class Members>
Decoded<T> readObject(const Json& node, const std::string& path, T value, Members members) {
  // The value passed in supplies the starting contents, which matter for defaulted members. On an
  // error it is dropped, so callers do not see a partly filled object.
  ObjectReader reader(node, path);
  if (!reader.isObject()) return reader.notAnObject();
  members(reader, value);
  if (reader.error()) return std::unexpected(*reader.error());
  return value;
}

Decoded<std::vector<std::string>> readStringList(const Json& node, const std::string& path) {
  return readList<std::string>(node, path, readString);
}

Decoded<std::map<std::string, double>> readDoubleMap(const Json& node, const std::string& path) {
  return readMap<double>(node, path, readDouble);
}

// --- Writing -----------------------------------------------------------------------------------

// Writes the members of one object in order; the first member that cannot be written wins.
class ObjectWriter {
 public:
  // Stores even after an error, which does no harm because finish then returns the error and not
  // the object.
  void set(std::string_view key, Json value) { object_[key] = std::move(value); }
  void setWritten(std::string_view key, Decoded<Json> written) {
    // Keeps the first error. The caller has already computed the value by now, so a later failure
    // is just ignored.
    if (error_) return;
    if (!written) {
      error_ = std::move(written.error());
      return;
    }
    object_[key] = std::move(*written);
  }
  // Moves the contents out, so it can be called only on an expiring writer, as in
  // std::move(object).finish(). The writer is not to be used afterwards.
  Decoded<Json> finish() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(object_);
  }

 private:
  Json object_ = Json::object();
  std::optional<SettingsCodingError> error_;
};

Decoded<Json> writeDouble(double value, const std::string& path) {
  // JSON text has no infinity or NaN. nlohmann/json would print them as null, which the reader
  // takes as missing, so the write is refused here instead.
  if (!std::isfinite(value)) return writeFailure(path, "not a finite number");
  return Json(value);
}

Decoded<Json> writeDoubleMap(const std::map<std::string, double>& map, const std::string& path) {
  // An explicit object, so that an empty map is written as {}; a default Json would be null and
  // fail as missing when a required member is read back.
  Json object = Json::object();
  for (const auto& [key, value] : map) {
    auto written = writeDouble(value, joinPath(path, key));
    if (!written) return written;
    object[key] = std::move(*written);
  }
  return object;
}

Json writeStringList(const std::vector<std::string>& list) {
  // An explicit array for the same reason: an empty list must become [] and not null.
  Json array = Json::array();
  for (const auto& text : list) array.push_back(text);
  return array;
}

// Any number in a module value that no JSON text can hold.
std::optional<std::string> nonFiniteNumberPath(const Json& node, const std::string& path) {
  // Walks the tree depth first and gives the path of the first such number, for example
  // "modules.x.rates[1]". Integers are finite by nature, so only floating-point nodes are tested.
  if (node.is_number_float() && !std::isfinite(node.get<double>())) return path;
  if (node.is_array()) {
    for (std::size_t index = 0; index < node.size(); ++index) {
      if (auto found = nonFiniteNumberPath(node[index], indexPath(path, index))) return found;
    }
  } else if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (auto found = nonFiniteNumberPath(value, joinPath(path, key))) return found;
    }
  }
  return std::nullopt;
}

// --- Equality ----------------------------------------------------------------------------------

bool textEqual(const std::string& a, const std::string& b) { return a == b || unicode::canonicallyEqual(a, b); }

// Order counts: the same texts in another order are unequal, as are lists of different length.
// Within a text, é written as U+00E9 equals e followed by U+0301.
bool textListEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::ranges::equal(a, b, textEqual);
}

bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // An absent text and an empty one are different.
  if (a.has_value() != b.has_value()) return false;
  return !a || textEqual(*a, *b);
}

// Maps are equal when they hold canonically equal keys with equal values, whatever the spelling.
template <class V, class ValueEqual>
bool textMapEqual(const std::map<std::string, V>& a, const std::map<std::string, V>& b, ValueEqual valueEqual) {
  if (a.size() != b.size()) return false;
  // The quick way: when the keys match byte for byte, both maps iterate in the same order and the
  // values can be compared pair by pair without normalizing.
  bool sameKeys = std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.first == y.first; });
  if (sameKeys) {
    return std::ranges::equal(a, b, [&](const auto& x, const auto& y) { return valueEqual(x.second, y.second); });
  }
  using Entry = std::pair<std::string, const V*>;
  // Normalizing can change the order, so the entries are sorted again. In bytes, a decomposed é
  // sorts before f, since it begins with a plain e, while the composed form sorts after it. The
  // entries point at the values in the maps, which outlive them.
  auto normalized = [](const std::map<std::string, V>& map) {
    std::vector<Entry> entries;
    entries.reserve(map.size());
    for (const auto& [key, value] : map) entries.emplace_back(unicode::nfc(key), &value);
    std::ranges::sort(entries, {}, &Entry::first);
    return entries;
  };
  auto left = normalized(a);
  auto right = normalized(b);
  return std::ranges::equal(left, right, [&](const Entry& x, const Entry& y) {
    return x.first == y.first && valueEqual(*x.second, *y.second);
  });
}

template <class T, class Equal>
bool optionalEqual(const std::optional<T>& a, const std::optional<T>& b, Equal equal) {
  // Two absent values are equal, but an absent list and an empty list are not.
  if (a.has_value() != b.has_value()) return false;
  return !a || equal(*a, *b);
}

// Falls back on the type's own comparison: the operators below for nested settings, plain == for
// numbers. A NaN therefore makes settings unequal even to a copy of themselves.
constexpr auto plainEqual = [](const auto& a, const auto& b) { return a == b; };

double limitedFraction(double value) {
  // Tested first because clamp would pass a NaN through. 0.05 becomes 0.15 and 0.9 becomes 0.85,
  // but infinity gives the middle, 0.5, and not the upper limit.
  if (!std::isfinite(value)) return 0.5;
  return std::clamp(value, 0.15, 0.85);
}

// The per-tab lists: an absent list reads as no entries, each stored value translated.
template <class Stored, class Translate>
auto readTabList(const std::optional<std::vector<Stored>>& stored, Translate translate) {
  // The element type is whatever translate returns, so texts can come out as view modes and
  // integers as thumbnail sizes.
  std::vector<std::decay_t<std::invoke_result_t<Translate, const Stored&>>> values;
  if (!stored) return values;
  values.reserve(stored->size());
  for (const auto& value : *stored) values.push_back(translate(value));
  return values;
}

// Writing only neutral values removes the list.
template <class Stored, class Value, class Translate>
void writeTabList(std::optional<std::vector<Stored>>& stored, const std::vector<Value>& values, const Value& neutral,
                  Translate translate) {
  // Compared before translation. Two tabs in detailed mode drop the list, while detailed and brief
  // store both entries to keep the positions. An empty list counts as neutral too. A dropped list
  // reads back as empty, so an entry that is not there stands for the neutral value.
  if (std::ranges::all_of(values, [&](const Value& value) { return value == neutral; })) {
    stored.reset();
    return;
  }
  std::vector<Stored> translated;
  translated.reserve(values.size());
  for (const auto& value : values) translated.push_back(translate(value));
  stored = std::move(translated);
}

}  // namespace

// Gives texts such as "The settings could not be read: left.paths[1]: expected a string". The path
// is left out when the root itself is at fault.
std::string SettingsCodingError::description() const {
  std::string text = encoding ? "The settings could not be written: " : "The settings could not be read: ";
  if (!path.empty()) text += path + ": ";
  text += reason;
  return text;
}

// --- PanelSettings -------------------------------------------------------------------------------

Settings::PanelSettings::PanelSettings(std::string path) : paths{std::move(path)} {}

std::vector<PanelViewMode> Settings::PanelSettings::tabViewModes() const {
  return readTabList(viewModes, [](const std::string& text) {
    // Text that names no mode shows as detailed instead of being skipped, which keeps the later
    // entries matched to their tabs. The stored text stays as it is until the modes are set again.
    return fromRaw<PanelViewMode>(text).value_or(PanelViewMode::detailed);
  });
}

void Settings::PanelSettings::setTabViewModes(const std::vector<PanelViewMode>& modes) {
  writeTabList(viewModes, modes, PanelViewMode::detailed, [](PanelViewMode mode) { return std::string(rawValue(mode)); });
}

std::vector<ThumbnailSize> Settings::PanelSettings::tabThumbnailSizes() const {
  return readTabList(thumbnailSizes, [](std::int64_t raw) {
    // A number that is no exact size goes to the closest one: 100 is 36 away from 64 and 28 away
    // from 128, so it becomes medium.
    return thumbnailSizeFromRaw(raw).value_or(nearestThumbnailSize(static_cast<double>(raw)));
  });
}

void Settings::PanelSettings::setTabThumbnailSizes(const std::vector<ThumbnailSize>& sizes) {
  // Medium is the neutral value, so a panel whose tabs are all medium stores no list.
  writeTabList(thumbnailSizes, sizes, ThumbnailSize::medium, [](ThumbnailSize size) { return rawValue(size); });
}

std::vector<bool> Settings::PanelSettings::tabPreviewPanes() const {
  return readTabList(previewPanes, [](bool shown) { return shown; });
}

void Settings::PanelSettings::setTabPreviewPanes(const std::vector<bool>& panes) {
  writeTabList(previewPanes, panes, false, [](bool shown) { return shown; });
}

std::vector<double> Settings::PanelSettings::tabPreviewFractions() const {
  // Limits on reading as well as on writing, because fromJSON stores the fractions as it finds
  // them and takes any number.
  return readTabList(previewFractions, limitedFraction);
}

void Settings::PanelSettings::setTabPreviewFractions(const std::vector<double>& fractions) {
  // The neutral 0.5 is also what limitedFraction gives for a value that is not finite. A list
  // holding only NaN is not neutral, though, and is stored as 0.5.
  writeTabList(previewFractions, fractions, 0.5, limitedFraction);
}

// The path tells where this panel sits in the whole document and is used only in errors. The
// caller chooses it, as the same code writes the left and the right panel.
std::expected<nlohmann::json, SettingsCodingError> Settings::PanelSettings::toJSON(const std::string& path) const {
  ObjectWriter object;
  object.set("paths", writeStringList(paths));
  object.set("activeTab", activeTab);
  // The member names and the raw text of the key must match what readSortDescriptor looks for.
  object.set("sort", Json{{"key", std::string(rawValue(sort.key))}, {"ascending", sort.ascending}});
  object.set("columns", writeStringList(columns));
  object.setWritten("columnWidths", writeDoubleMap(columnWidths, joinPath(path, "columnWidths")));
  object.set("showHidden", showHidden);
  // Absent lists are left out altogether, so they are absent again after reading.
  if (viewModes) object.set("viewModes", writeStringList(*viewModes));
  if (thumbnailSizes) object.set("thumbnailSizes", Json(*thumbnailSizes));
  if (previewPanes) {
    Json array = Json::array();
    for (bool shown : *previewPanes) array.push_back(shown);
    object.set("previewPanes", std::move(array));
  }
  if (previewFractions) {
    // A function called on the spot, so that the loop can leave at the first bad fraction and hand
    // setWritten either the array or the error.
    object.setWritten("previewFractions", [&]() -> Decoded<Json> {
      Json array = Json::array();
      for (std::size_t index = 0; index < previewFractions->size(); ++index) {
        auto written = writeDouble((*previewFractions)[index], indexPath(joinPath(path, "previewFractions"), index));
        if (!written) return written;
        array.push_back(std::move(*written));
      }
      return array;
    }());
  }
  return std::move(object).finish();
}

std::expected<Settings::PanelSettings, SettingsCodingError> Settings::PanelSettings::fromJSON(const nlohmann::json& node,
                                                                   const std::string& path) {
  // The empty path given to the constructor is only a placeholder: "paths" is required, and
  // reading it replaces the whole list.
  return readObject(node, path, PanelSettings{std::string()}, [](ObjectReader& reader, PanelSettings& panel) {
    reader.required("paths", panel.paths, readStringList);
    reader.required("activeTab", panel.activeTab, readInteger);
    reader.required("sort", panel.sort, readSortDescriptor);
    reader.required("columns", panel.columns, readStringList);
    reader.required("columnWidths", panel.columnWidths, readDoubleMap);
    reader.required("showHidden", panel.showHidden, readBool);
    // Read as plain texts and not as modes, so an unknown mode does not make the whole settings
    // unreadable; tabViewModes deals with it later. The thumbnail sizes are kept as integers for
    // the same effect.
    reader.optional("viewModes", panel.viewModes, readStringList);
    reader.optional("thumbnailSizes", panel.thumbnailSizes, [](const Json& value, const std::string& at) {
      return readList<std::int64_t>(value, at, readInteger);
    });
    reader.optional("previewPanes", panel.previewPanes, [](const Json& value, const std::string& at) {
      return readList<bool>(value, at, readBool);
    });
    reader.optional("previewFractions", panel.previewFractions, [](const Json& value, const std::string& at) {
      return readList<double>(value, at, readDouble);
    });
  });
}

bool operator==(const Settings::PanelSettings& a, const Settings::PanelSettings& b) {
  // Compares the stored lists and not their translated values: an absent viewModes differs from a
  // list that holds only "detailed", though both show the same modes.
  return textListEqual(a.paths, b.paths) && a.activeTab == b.activeTab && a.sort == b.sort &&
         textListEqual(a.columns, b.columns) && textMapEqual(a.columnWidths, b.columnWidths, plainEqual) &&
         a.showHidden == b.showHidden &&
         optionalEqual(a.viewModes, b.viewModes, textListEqual) && a.thumbnailSizes == b.thumbnailSizes &&
         a.previewPanes == b.previewPanes &&
         optionalEqual(a.previewFractions, b.previewFractions, plainEqual);
}

// --- CommandLineSettings ---------------------------------------------------------------------------

std::expected<nlohmann::json, SettingsCodingError> Settings::CommandLineSettings::toJSON(const std::string& path) const {
  ObjectWriter object;
  object.set("show", show);
  object.set("mode", mode);
  if (pythonInterpreter) object.set("pythonInterpreter", *pythonInterpreter);
  // The only member here whose writing can fail, since the height might not be finite.
  object.setWritten("consoleHeight", writeDouble(consoleHeight, joinPath(path, "consoleHeight")));
  return std::move(object).finish();
}

std::expected<Settings::CommandLineSettings, SettingsCodingError> Settings::CommandLineSettings::fromJSON(const nlohmann::json& node,
                                                                   const std::string& path) {
  // Only the interpreter may be missing. Once a command line object is present, its other three
  // members must be there.
  return readObject(node, path, CommandLineSettings{}, [](ObjectReader& reader, CommandLineSettings& settings) {
    reader.required("show", settings.show, readBool);
    reader.required("mode", settings.mode, readString);
    reader.optional("pythonInterpreter", settings.pythonInterpreter, readString);
    reader.required("consoleHeight", settings.consoleHeight, readDouble);
  });
}

bool operator==(const Settings::CommandLineSettings& a, const Settings::CommandLineSettings& b) {
  return a.show == b.show && textEqual(a.mode, b.mode) && optionalTextEqual(a.pythonInterpreter, b.pythonInterpreter) &&
         a.consoleHeight == b.consoleHeight;
}

// --- AgentSettings ---------------------------------------------------------------------------------

nlohmann::json Settings::AgentSettings::toJSON() const {
  // Holds only Booleans and texts, so no number has to be checked and the function returns plain
  // JSON without an error case.
  return Json{{"enabled", enabled},
              {"confirmActions", confirmActions},
              {"readOnly", readOnly},
              {"excludedPaths", writeStringList(excludedPaths)}};
}

std::expected<Settings::AgentSettings, SettingsCodingError> Settings::AgentSettings::fromJSON(const nlohmann::json& node,
                                                                   const std::string& path) {
  // Starts from a default AgentSettings, so an empty object {} is valid and keeps the defaults of
  // all four members.
  return readObject(node, path, AgentSettings{}, [](ObjectReader& reader, AgentSettings& settings) {
    reader.defaulted("enabled", settings.enabled, readBool);
    reader.defaulted("confirmActions", settings.confirmActions, readBool);
    reader.defaulted("readOnly", settings.readOnly, readBool);
    reader.defaulted("excludedPaths", settings.excludedPaths, readStringList);
  });
}

bool operator==(const Settings::AgentSettings& a, const Settings::AgentSettings& b) {
  return a.enabled == b.enabled && a.confirmActions == b.confirmActions && a.readOnly == b.readOnly &&
         textListEqual(a.excludedPaths, b.excludedPaths);
}

// --- Settings ----------------------------------------------------------------------------------------

Settings::Settings() : left(homeDirectory().string()), right(left) {}

// Starting point for fromJSON, which needs no home directory: both panels are required members and
// replace these empty ones.
Settings::Settings(Undefaulted) : left(std::string()), right(std::string()) {}

std::expected<nlohmann::json, SettingsCodingError> Settings::toJSON() const {
  // nlohmann::json sorts members by key, so the order of the calls does not shape the output; it
  // only decides which failure is reported first.
  ObjectWriter object;
  object.setWritten("windowFrame", writeDoubleMap(windowFrame, "windowFrame"));
  object.setWritten("dividerFraction", writeDouble(dividerFraction, "dividerFraction"));
  // A failure inside the panel arrives with its full path, such as "left.columnWidths.name", and
  // is passed on unchanged.
  object.setWritten("left", left.toJSON("left"));
  object.setWritten("right", right.toJSON("right"));
  object.set("activeSide", std::string(rawValue(activeSide)));
  object.set("lightTheme", lightTheme);
  object.set("darkTheme", darkTheme);
  object.set("followSystemAppearance", followSystemAppearance);
  object.set("keyboardProfile", keyboardProfile);
  object.set("showFunctionBar", showFunctionBar);
  object.set("showToolbar", showToolbar);
  object.set("showVolumeBar", showVolumeBar);
  object.set("showHidden", showHidden);
  object.set("confirmTrash", confirmTrash);
  object.set("defaultConflictPolicy", std::string(rawValue(defaultConflictPolicy)));
  if (externalEditor) object.set("externalEditor", *externalEditor);
  object.set("quickViewFollowsCursor", quickViewFollowsCursor);
  if (commandLine) object.setWritten("commandLine", commandLine->toJSON("commandLine"));
  if (verifyCopies) object.set("verifyCopies", *verifyCopies);
  if (gitStatus) object.set("gitStatus", *gitStatus);
  if (agent) object.set("agent", agent->toJSON());
  if (lastSeenCrashReport) {
    // Stored as a number of seconds from the reference date; fromJSON converts it back and checks
    // the range.
    object.setWritten("lastSeenCrashReport",
                      writeDouble(secondsSinceReferenceDate(*lastSeenCrashReport), "lastSeenCrashReport"));
  }
  if (cloudAutoDownload) object.set("cloudAutoDownload", *cloudAutoDownload);
  if (previewInOtherPanel) object.set("previewInOtherPanel", *previewInOtherPanel);
  if (functionKeysNoticeShown) object.set("functionKeysNoticeShown", *functionKeysNoticeShown);
  if (moduleStates) object.set("moduleStates", Json(*moduleStates));
  if (modules) {
    // Builds one object per module, nested under the module's name. It is called on the spot so
    // that a bad number in a module can end the loop.
    object.setWritten("modules", [&]() -> Decoded<Json> {
      Json all = Json::object();
      for (const auto& [module, values] : *modules) {
        Json entries = Json::object();
        for (const auto& [key, value] : values) entries[key] = value.any();
        // Module values can be nested to any depth, so the finished entries are searched as a
        // tree. The result already carries the full path, beginning with "modules" and the
        // module's name.
        if (auto bad = nonFiniteNumberPath(entries, joinPath("modules", module)))
          return writeFailure(*bad, "not a finite number");
        all[module] = std::move(entries);
      }
      return all;
    }());
  }
  return std::move(object).finish();
}

std::expected<Settings, SettingsCodingError> Settings::fromJSON(const nlohmann::json& node) {
  // The path is empty at the root, so a member's path begins with its own name. A missing required
  // member rejects the whole document; nothing is filled in from the defaults.
  return readObject(node, {}, Settings{Undefaulted{}}, [](ObjectReader& reader, Settings& settings) {
    reader.required("windowFrame", settings.windowFrame, readDoubleMap);
    reader.required("dividerFraction", settings.dividerFraction, readDouble);
    // Works as a reader directly, since fromJSON takes a node and a path and returns the same kind
    // of result as the small read functions.
    reader.required("left", settings.left, PanelSettings::fromJSON);
    reader.required("right", settings.right, PanelSettings::fromJSON);
    reader.required("activeSide", settings.activeSide, readEnumeration<PanelSide>);
    reader.required("lightTheme", settings.lightTheme, readString);
    reader.required("darkTheme", settings.darkTheme, readString);
    reader.required("followSystemAppearance", settings.followSystemAppearance, readBool);
    reader.required("keyboardProfile", settings.keyboardProfile, readString);
    reader.required("showFunctionBar", settings.showFunctionBar, readBool);
    reader.required("showToolbar", settings.showToolbar, readBool);
    reader.required("showVolumeBar", settings.showVolumeBar, readBool);
    reader.required("showHidden", settings.showHidden, readBool);
    reader.required("confirmTrash", settings.confirmTrash, readBool);
    reader.required("defaultConflictPolicy", settings.defaultConflictPolicy, readEnumeration<ConflictPolicy>);
    reader.optional("externalEditor", settings.externalEditor, readString);
    reader.required("quickViewFollowsCursor", settings.quickViewFollowsCursor, readBool);
    // Optional as a whole: a missing object leaves the setting absent, but one that is present
    // must be complete or reading fails.
    reader.optional("commandLine", settings.commandLine, CommandLineSettings::fromJSON);
    reader.optional("verifyCopies", settings.verifyCopies, readBool);
    reader.optional("gitStatus", settings.gitStatus, readBool);
    reader.optional("agent", settings.agent, AgentSettings::fromJSON);
    reader.optional("lastSeenCrashReport", settings.lastSeenCrashReport,
                    [](const Json& value, const std::string& at) -> Decoded<Date> {
                      auto seconds = readDouble(value, at);
                      if (!seconds) return std::unexpected(seconds.error());
                      // Not each number can become a date, so the conversion is checked and a
                      // value out of range is reported at this member.
                      auto date = checkedDateFromReferenceSeconds(*seconds);
                      if (!date) return readFailure(at, "date out of range");
                      return *date;
                    });
    reader.optional("cloudAutoDownload", settings.cloudAutoDownload, readBool);
    reader.optional("previewInOtherPanel", settings.previewInOtherPanel, readBool);
    reader.optional("functionKeysNoticeShown", settings.functionKeysNoticeShown, readBool);
    reader.optional("moduleStates", settings.moduleStates, [](const Json& value, const std::string& at) {
      return readMap<bool>(value, at, readBool);
    });
    // Two levels of maps: module name, then key, then a free-form value. A null value inside a
    // module reaches readJSONValue, while a null "modules" member reads as absent.
    reader.optional("modules", settings.modules, [](const Json& value, const std::string& at) {
      return readMap<std::map<std::string, JSONValue>>(value, at, [](const Json& entries, const std::string& where) {
        return readMap<JSONValue>(entries, where, readJSONValue);
      });
    });
  });
}

bool operator==(const Settings& a, const Settings& b) {
  // Module names and the keys inside them are matched by canonical equivalence; the values are
  // compared with JSONValue's own ==.
  auto modulesEqual = [](const std::map<std::string, std::map<std::string, JSONValue>>& x,
                         const std::map<std::string, std::map<std::string, JSONValue>>& y) {
    return textMapEqual(x, y, [](const auto& p, const auto& q) { return textMapEqual(p, q, plainEqual); });
  };
  // Lists the members by hand, as toJSON and fromJSON do. A new setting has to be added in all
  // three, or it is lost on saving or a change to it goes unnoticed here.
  return textMapEqual(a.windowFrame, b.windowFrame, plainEqual) && a.dividerFraction == b.dividerFraction &&
         a.left == b.left && a.right == b.right && a.activeSide == b.activeSide &&
         textEqual(a.lightTheme, b.lightTheme) && textEqual(a.darkTheme, b.darkTheme) &&
         a.followSystemAppearance == b.followSystemAppearance && textEqual(a.keyboardProfile, b.keyboardProfile) &&
         a.showFunctionBar == b.showFunctionBar && a.showToolbar == b.showToolbar &&
         a.showVolumeBar == b.showVolumeBar && a.showHidden == b.showHidden && a.confirmTrash == b.confirmTrash &&
         a.defaultConflictPolicy == b.defaultConflictPolicy && optionalTextEqual(a.externalEditor, b.externalEditor) &&
         a.quickViewFollowsCursor == b.quickViewFollowsCursor &&
         optionalEqual(a.commandLine, b.commandLine, plainEqual) && a.verifyCopies == b.verifyCopies &&
         a.gitStatus == b.gitStatus && optionalEqual(a.agent, b.agent, plainEqual) &&
         a.lastSeenCrashReport == b.lastSeenCrashReport && a.cloudAutoDownload == b.cloudAutoDownload &&
         a.previewInOtherPanel == b.previewInOtherPanel && a.functionKeysNoticeShown == b.functionKeysNoticeShown &&
         optionalEqual(a.moduleStates, b.moduleStates,
                       [](const auto& x, const auto& y) { return textMapEqual(x, y, plainEqual); }) &&
         optionalEqual(a.modules, b.modules, modulesEqual);
}

}  // namespace sorvex
