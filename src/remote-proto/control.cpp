// Reading and writing of the control messages. Each kind is described once, by its tag and its fields in
// order (name, member, whether it has a default); the reader and the writer both walk that description.
#include "remote-proto/control.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "remote-proto/json_fields.hpp"
#include "remote-proto/json_reader.hpp"

namespace dovra::remote_proto {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The key that holds the tag in the object form; no kind may have a field of that name, as
// make_reading_fields checks.
constexpr std::string_view kTagKey = "t";

// One entry of a kind's description: the JSON key, a pointer to the member it fills or writes, and
// whether the reader may find it absent.
template <class Kind, class T>
struct Field {
  std::string_view name;
  T Kind::*member;
  bool has_default;
};

// `field` marks a required member and `with_default` an optional one; the writer ignores the
// difference and writes both.
template <class Kind, class T>
constexpr Field<Kind, T> field(std::string_view name, T Kind::*member) {
  return {name, member, false};
}
template <class Kind, class T>
constexpr Field<Kind, T> with_default(std::string_view name, T Kind::*member) {
  return {name, member, true};
}

// The tag and the fields, in order, of every kind; specialised below for each one.
template <class Kind>
struct Shape;

// Specialises Shape for one kind. The fields are a tuple because their member types differ, and
// their order there is the order used by the array form and by the writer.
#define DOVRA_SHAPE(Kind, tag_text, ...)                        \
  template <>                                                   \
  struct Shape<Kind> {                                          \
    static constexpr std::string_view tag = tag_text;           \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

namespace in = input;
namespace out = output;

// An optional field that is absent keeps the value from its member initialiser in control.hpp,
// such as Down's `n` of 1, which matches the defaults the header lists.
DOVRA_SHAPE(in::Move, "move", field("x", &in::Move::x), field("y", &in::Move::y), with_default("m", &in::Move::m));
DOVRA_SHAPE(in::Down, "down", field("x", &in::Down::x), field("y", &in::Down::y), field("b", &in::Down::b),
            with_default("n", &in::Down::n), with_default("m", &in::Down::m));
DOVRA_SHAPE(in::Up, "up", field("x", &in::Up::x), field("y", &in::Up::y), field("b", &in::Up::b),
            with_default("n", &in::Up::n), with_default("m", &in::Up::m));
DOVRA_SHAPE(in::Scroll, "scroll", field("x", &in::Scroll::x), field("y", &in::Scroll::y),
            field("dx", &in::Scroll::dx), field("dy", &in::Scroll::dy));
DOVRA_SHAPE(in::Key, "key", field("code", &in::Key::code), field("down", &in::Key::down),
            with_default("m", &in::Key::m));
// Keyframe has no fields, so its tuple is empty, its reading table has no entries and it is
// written as {"t":"keyframe"}.
DOVRA_SHAPE(in::Keyframe, "keyframe");
DOVRA_SHAPE(in::Quality, "quality", field("relay", &in::Quality::relay));
DOVRA_SHAPE(in::Picture, "picture", field("level", &in::Picture::level));
DOVRA_SHAPE(in::Clipboard, "clipboard", field("text", &in::Clipboard::text));
DOVRA_SHAPE(in::ClipImage, "clipimage", field("data", &in::ClipImage::data),
            with_default("last", &in::ClipImage::last), with_default("text", &in::ClipImage::text));
DOVRA_SHAPE(in::Chat, "chat", field("text", &in::Chat::text));
DOVRA_SHAPE(in::Display, "display", field("id", &in::Display::id));
DOVRA_SHAPE(in::File, "file", field("id", &in::File::id), field("name", &in::File::name),
            field("size", &in::File::size));
DOVRA_SHAPE(in::Chunk, "chunk", field("id", &in::Chunk::id), field("data", &in::Chunk::data));
DOVRA_SHAPE(in::FileDone, "filedone", field("id", &in::FileDone::id));
DOVRA_SHAPE(in::FileCancel, "filecancel", field("id", &in::FileCancel::id),
            with_default("reason", &in::FileCancel::reason));
DOVRA_SHAPE(in::Restart, "restart", field("password", &in::Restart::password));

// Every output field is a plain `field`: the writer emits each one, so ClipImage always carries
// `last` and `text` here, while the input side lets them be absent.
DOVRA_SHAPE(out::Hello, "hello", field("os", &out::Hello::os));
DOVRA_SHAPE(out::Mode, "mode", field("control", &out::Mode::control));
DOVRA_SHAPE(out::Screen, "screen", field("w", &out::Screen::w), field("h", &out::Screen::h));
DOVRA_SHAPE(out::Bye, "bye", field("reason", &out::Bye::reason));
DOVRA_SHAPE(out::Clipboard, "clipboard", field("text", &out::Clipboard::text));
DOVRA_SHAPE(out::ClipImage, "clipimage", field("data", &out::ClipImage::data),
            field("last", &out::ClipImage::last), field("text", &out::ClipImage::text));
DOVRA_SHAPE(out::Chat, "chat", field("text", &out::Chat::text));
DOVRA_SHAPE(out::Displays, "displays", field("list", &out::Displays::list),
            field("current", &out::Displays::current));
DOVRA_SHAPE(out::File, "file", field("id", &out::File::id), field("name", &out::File::name),
            field("size", &out::File::size));
DOVRA_SHAPE(out::Chunk, "chunk", field("id", &out::Chunk::id), field("data", &out::Chunk::data));
DOVRA_SHAPE(out::FileDone, "filedone", field("id", &out::FileDone::id));
DOVRA_SHAPE(out::FileCancel, "filecancel", field("id", &out::FileCancel::id),
            field("reason", &out::FileCancel::reason));
DOVRA_SHAPE(out::FileSaved, "filesaved", field("id", &out::FileSaved::id),
            field("name", &out::FileSaved::name));
DOVRA_SHAPE(out::Restartable, "restartable", field("filevault", &out::Restartable::filevault));
DOVRA_SHAPE(out::Restarting, "restarting", field("ok", &out::Restarting::ok),
            field("reason", &out::Restarting::reason));
DOVRA_SHAPE(out::Notice, "notice", field("kind", &out::Notice::kind), field("on", &out::Notice::on));
#undef DOVRA_SHAPE

// ---- Reading --------------------------------------------------------------------------------------------

// The reading table of a kind, made from its description: a field with a default may be absent.
template <class Kind, std::size_t I>
FieldFailure read_field(json& value, Kind& kind) {
  // Reads the I-th described field into its member; the member's type picks the read_json
  // overload.
  return read_json(value, kind.*(std::get<I>(Shape<Kind>::fields).member));
}

template <class Kind, std::size_t... I>
constexpr auto make_reading_fields(std::index_sequence<I...>) {
  constexpr auto& fields = Shape<Kind>::fields;
  // Checked at compile time: a field named "t" would clash with the tag in the object form, where
  // the tag is skipped as an unknown member.
  static_assert(((std::get<I>(fields).name != kTagKey) && ...), "the tag is read apart from the fields");
  // `has_default` maps to Presence::Optional and anything else to Required; each entry points at
  // the read_field instance for its own index.
  return std::array<JsonField<Kind>, sizeof...(I)>{JsonField<Kind>{
      std::get<I>(fields).name, std::get<I>(fields).has_default ? Presence::Optional : Presence::Required,
      &read_field<Kind, I>}...};
}

// One table per kind, built at compile time; its length is the number of described fields.
template <class Kind>
constexpr auto kReadingFields =
    make_reading_fields<Kind>(std::make_index_sequence<std::tuple_size_v<decltype(Shape<Kind>::fields)>>{});

// The tag is not a field: in the object form no kind has a field "t", so it is skipped like any unknown
// member; in the array form it is the first element.
template <class Kind>
Result<Input, std::string> read_kind(JsonTop& top) {
  auto kind = read_record(top, kReadingFields<Kind>, Shape<Kind>::tag, 1);
  if (!kind) {
    return fail(kind.error());
  }
  // The read kind is wrapped as the matching Input alternative, so every reader returns the same
  // type and all of them fit in one table.
  return Input(std::move(*kind));
}

using KindReader = Result<Input, std::string> (*)(JsonTop&);

template <std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
  return std::array<std::pair<std::string_view, KindReader>, sizeof...(I)>{
      {{Shape<std::variant_alternative_t<I, Input>>::tag, &read_kind<std::variant_alternative_t<I, Input>>}...}};
}
// One (tag, reader) pair for each Input alternative, in variant order. An alternative without a
// Shape fails to compile. Output tags are not in this table, so "hello" is an unknown tag.
constexpr auto kReaders = make_readers(std::make_index_sequence<std::variant_size_v<Input>>{});

// Finds the tag without reading any field: the first element of an array, or the single "t" member
// of an object. A second "t" fails rather than letting one of them win.
Result<const json*, std::string> find_tag(const JsonTop& top) {
  switch (top.form) {
    case JsonTop::Form::Scalar:
      return fail(std::string("a control message is an object or an array"));
    case JsonTop::Form::Array:
      if (top.elements.empty()) {
        return fail(std::string("an empty array has no tag"));
      }
      return &top.elements.front();
    case JsonTop::Form::Object:
      break;
  }
  const json* tag = nullptr;
  for (const JsonMember& member : top.members) {
    if (member.key == kTagKey) {
      if (tag != nullptr) {
        return fail(std::string("the tag occurs twice"));
      }
      tag = &member.value;
    }
  }
  if (tag == nullptr) {
    return fail(std::string("no tag"));
  }
  return tag;
}

Result<Input, std::string> read_input(JsonTop& top) {
  auto tag = find_tag(top);
  if (!tag.ok()) {
    return fail(tag.error());
  }
  // A tag of another type, as in {"t":1} or [1,0.5], is refused before the lookup.
  if (!(*tag)->is_string()) {
    return fail(std::string("the tag is not a string"));
  }
  const std::string& name = (*tag)->get_ref<const std::string&>();
  // A linear search over the 17 entries; the tags are unique, so the first match is the only one.
  const auto reader = std::find_if(kReaders.begin(), kReaders.end(), [&](const auto& r) { return r.first == name; });
  if (reader == kReaders.end()) {
    return fail("unknown tag \"" + name + "\"");
  }
  return reader->second(top);
}

// ---- Writing --------------------------------------------------------------------------------------------

ordered_json display_json(const DisplayInfo& display) {
  // ordered_json keeps insertion order, so the keys come out as id, w, h, for example
  // {"id":2,"w":1920,"h":1080}.
  ordered_json object = ordered_json::object();
  object["id"] = display.id;
  object["w"] = display.width;
  object["h"] = display.height;
  return object;
}

template <class T>
ordered_json field_json(const T& value) {
  return ordered_json(value);
}

// A plain overload is preferred over the template for a display list, which is written as an array
// of display objects.
ordered_json field_json(const std::vector<DisplayInfo>& list) {
  ordered_json array = ordered_json::array();
  for (const DisplayInfo& display : list) {
    array.push_back(display_json(display));
  }
  return array;
}

// Compact, and with invalid UTF-8 replaced rather than thrown on: writing a message never fails.
std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

template <class Kind>
std::string write_kind(const Kind& kind) {
  ordered_json object = ordered_json::object();
  // "t" is inserted before any field, and ordered_json keeps that order: Screen{1920, 1080}
  // becomes {"t":"screen","w":1920,"h":1080}.
  object[std::string(kTagKey)] = std::string(Shape<Kind>::tag);
  // A fold over the described fields in tuple order, each written through field_json;
  // `has_default` plays no part in writing.
  std::apply([&](const auto&... f) { ((object[std::string(f.name)] = field_json(kind.*(f.member))), ...); },
             Shape<Kind>::fields);
  return dump(object);
}

}  // namespace

Result<Input, std::string> deserialize_input(std::string_view message) {
  // A text that does not parse fails here, before any tag is looked at.
  auto top = read_json_strict(message);
  if (!top.ok()) {
    return fail(top.error());
  }
  auto read = read_input(*top);
  // A restart message leaves pieces of its password in the tree (a short one's inline buffer, or all of it
  // when reading failed before it was taken); a message that fails may have been a restart.
  if (!read.ok() || std::holds_alternative<input::Restart>(*read)) {
    wipe_json_strings(*top);
  }
  return read;
}

std::string write_output(const Output& message) {
  // std::visit picks write_kind for the alternative held, so every Output kind needs a Shape to
  // compile.
  return std::visit([](const auto& kind) { return write_kind(kind); }, message);
}

std::string write_display_info(const DisplayInfo& display) { return dump(display_json(display)); }

void wipe_input_secrets(Input& message) {
  if (auto* restart = std::get_if<input::Restart>(&message)) {
    // Only Restart holds a secret; messages of any other kind are left as they are.
    restart->password.wipe();
  }
}

}  // namespace dovra::remote_proto
