// Reading arguments and building results: the only places that convert between
// JavaScript values and native strings.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/utf8.h"
#include "lib/napi_surface.h"

namespace tarnwell::napi {

Result<std::string> describe_value(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_status s = napi_typeof(env, value, &type);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to get napi value type"));
  switch (type) {
    case napi_number:
    case napi_boolean: {
      napi_value text;
      s = napi_coerce_to_string(env, value, &text);
      if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to coerce napi value"));
      return read_string(env, text);
    }
    case napi_object: {
      napi_value global, json, stringify, text;
      if ((s = napi_get_global(env, &global)) != napi_ok ||
          (s = napi_get_named_property(env, global, "JSON", &json)) != napi_ok ||
          (s = napi_get_named_property(env, json, "stringify", &stringify)) != napi_ok ||
          (s = napi_call_function(env, json, stringify, 1, &value, &text)) != napi_ok) {
        return nesk::unexpected(host_error(s, "Failed to show the object as JSON"));
      }
      napi_valuetype text_type;
      if (napi_typeof(env, text, &text_type) == napi_ok && text_type == napi_string) {
        auto shown = read_string(env, text);
        if (!shown) return shown;
        return "Object " + *shown;
      }
      return std::string("Object undefined");
    }
    case napi_function: {
      napi_value name;
      std::string shown;
      if (napi_get_named_property(env, value, "name", &name) == napi_ok) {
        napi_valuetype name_type;
        if (napi_typeof(env, name, &name_type) == napi_ok && name_type == napi_string) {
          auto n = read_string(env, name);
          if (n) shown = *n;
        }
      }
      return "function " + shown + "(..)";
    }
    case napi_undefined: return std::string("Undefined");
    case napi_null: return std::string("Null");
    case napi_symbol: return std::string("Symbol");
    case napi_external: return std::string("External");
    default: return std::string("Unknown");
  }
}

char* TextArg::reserve(std::size_t capacity) {
  if (capacity <= kInline) {
    data_ = inline_;
  } else {
    heap_.reset(new char[capacity]);
    data_ = heap_.get();
  }
  size_ = 0;
  return data_;
}

namespace {

StoreError not_a_string(napi_env env, napi_value value, napi_status status) {
  auto shown = describe_value(env, value);
  if (!shown) return std::move(shown).error();
  return host_error(status, *shown + " cannot be read as a string");
}

}  // namespace

Result<void> read_text(napi_env env, napi_value value, TextArg& out) {
  // One copy into the inline buffer is enough when the text is short. The host never splits
  // a character, so a copy that stops more than a character's length short of the end of
  // the buffer holds the whole text; otherwise ask for the length and copy again.
  std::size_t copied = 0;
  char* buffer = out.reserve(TextArg::kInline);
  napi_status s = napi_get_value_string_utf8(env, value, buffer, TextArg::kInline, &copied);
  if (s != napi_ok) return nesk::unexpected(not_a_string(env, value, s));
  if (copied + 4 >= TextArg::kInline) {
    std::size_t length = 0;
    s = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to read the string value"));
    buffer = out.reserve(length + 1);
    s = napi_get_value_string_utf8(env, value, buffer, length + 1, &copied);
    if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to read the string value"));
  }
  // The host writes well-formed UTF-8 (a lone surrogate becomes U+FFFD), so the bytes are
  // not checked again.
  out.set_size(copied);
  return {};
}

Result<std::string> read_string(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status s = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (s != napi_ok) return nesk::unexpected(not_a_string(env, value, s));
  std::string bytes(length, '\0');
  std::size_t copied = 0;
  s = napi_get_value_string_utf8(env, value, bytes.data(), length + 1, &copied);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to read the string value"));
  bytes.resize(copied);
  return bytes;
}

namespace {

// Reads field `name` of a doBulk element; absent when the property is undefined.
Result<std::optional<std::string>> read_field(napi_env env, napi_value object, const char* name) {
  // Built only on failure: every record of a batch passes here three times.
  const auto suffix = [name] { return std::string(" on BulkObject.") + name; };
  napi_value field;
  napi_status s = napi_get_named_property(env, object, name, &field);
  if (s != napi_ok) {
    return nesk::unexpected(
        host_error(s, std::string("Failed to get property with field `") + name + "`" + suffix()));
  }
  napi_valuetype type;
  s = napi_typeof(env, field, &type);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to get napi value type" + suffix()));
  if (type == napi_undefined) return std::optional<std::string>();
  auto text = read_string(env, field);
  if (!text) {
    StoreError error = std::move(text).error();
    error.message += suffix();
    return nesk::unexpected(std::move(error));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<std::vector<BulkObject>> read_bulk_objects(napi_env env, napi_value value) {
  bool is_array = false;
  napi_status s = napi_is_array(env, value, &is_array);
  if (s != napi_ok) {
    return nesk::unexpected(host_error(s, "Failed to check given napi value is array"));
  }
  if (!is_array) return fail(Status::InvalidArg, "Given napi value is not an array");
  std::uint32_t length = 0;
  s = napi_get_array_length(env, value, &length);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to get Array length"));

  std::vector<BulkObject> ops;
  // The length is the caller's word, not memory we hold: a sparse array may claim four
  // billion records and hold none, so room is made only for what a real batch is likely
  // to hold and the vector grows with the records actually read.
  constexpr std::uint32_t kLikelyBatch = 4096;
  ops.reserve(std::min(length, kLikelyBatch));
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element;
    s = napi_get_element(env, value, i, &element);
    if (s != napi_ok) {
      return nesk::unexpected(
          host_error(s, "Failed to get element with index `" + std::to_string(i) + "`"));
    }
    auto type = read_field(env, element, "type");
    if (!type) return nesk::unexpected(std::move(type).error());
    if (!*type) return fail(Status::InvalidArg, "Missing field `type`");
    auto key = read_field(env, element, "key");
    if (!key) return nesk::unexpected(std::move(key).error());
    if (!*key) return fail(Status::InvalidArg, "Missing field `key`");
    auto val = read_field(env, element, "value");
    if (!val) return nesk::unexpected(std::move(val).error());
    // A write needs its value: refuse the whole batch before anything is applied.
    if (**type == "set" && !*val) return fail(Status::InvalidArg, "Missing field `value`");
    ops.push_back(BulkObject{std::move(**type), std::move(**key), std::move(*val)});
  }
  return ops;
}

namespace {

StoreError bad_option(std::string_view what) {
  return StoreError{Status::InvalidArg, "Invalid getRange " + std::string(what), nullptr};
}

// The option `name` of `options`; none when it is undefined or null.
Result<std::optional<napi_value>> read_option(napi_env env, napi_value options, const char* name,
                                              napi_valuetype& type) {
  napi_value value = nullptr;
  // A getter that throws leaves its exception pending, and that is what the caller sees.
  napi_status s = napi_get_named_property(env, options, name, &value);
  if (s != napi_ok) return nesk::unexpected(host_error(s, std::string("Failed to get getRange option `") + name + "`"));
  s = napi_typeof(env, value, &type);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to get napi value type"));
  if (type == napi_undefined || type == napi_null) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

Result<void> read_bound(napi_env env, napi_value options, const char* name, TextArg& text,
                        std::optional<std::string_view>& bound) {
  napi_valuetype type;
  auto value = read_option(env, options, name, type);
  if (!value) return nesk::forward_error(value);
  if (!*value) return {};
  if (type != napi_string) return nesk::unexpected(bad_option(std::string("option `") + name + "`: expected a string"));
  auto read = read_text(env, **value, text);
  if (!read) return read;
  bound = text.view();
  return {};
}

}  // namespace

Result<void> read_range_query(napi_env env, napi_value value, RangeArg& out) {
  napi_valuetype type;
  napi_status s = napi_typeof(env, value, &type);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to get napi value type"));
  if (type == napi_undefined || type == napi_null) return {};
  if (type != napi_object) return nesk::unexpected(bad_option("options: expected an object"));
  // Read in the order of the options' names, as they are listed.
  if (auto r = read_bound(env, value, "start", out.start, out.query.start); !r) return r;
  if (auto r = read_bound(env, value, "end", out.end, out.query.end); !r) return r;
  auto limit = read_option(env, value, "limit", type);
  if (!limit) return nesk::forward_error(limit);
  if (*limit) {
    double number = 0;
    if (type != napi_number || napi_get_value_double(env, **limit, &number) != napi_ok || !(number >= 0) ||
        number != std::floor(number) || number == HUGE_VAL) {
      return nesk::unexpected(bad_option("option `limit`: expected a non-negative integer"));
    }
    // Beyond what a table can hold, a limit limits nothing.
    constexpr double kNoLimit = 18446744073709551616.0;  // 2^64
    out.query.limit = number >= kNoLimit ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
  }
  auto reverse = read_option(env, value, "reverse", type);
  if (!reverse) return nesk::forward_error(reverse);
  if (*reverse) {
    if (type != napi_boolean) return nesk::unexpected(bad_option("option `reverse`: expected a boolean"));
    s = napi_get_value_bool(env, **reverse, &out.query.reverse);
    if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to read the boolean value"));
  }
  return {};
}

Result<napi_value> make_undefined(napi_env env) {
  napi_value v;
  napi_status s = napi_get_undefined(env, &v);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to create napi undefined value"));
  return v;
}

namespace {

// Texts shorter than this always fit the host's UTF-8 conversion.
constexpr std::size_t kLongText = std::size_t{1} << 28;

// The host's UTF-8 conversion refuses a text whose byte length passes the host's limit on a
// string's length, although the string itself, counted in UTF-16 units as JavaScript counts
// it, may be up to a third as long. Such a text goes through UTF-16 instead.
napi_status make_string_through_utf16(napi_env env, std::string_view text, napi_value* v) {
  // One unit per character, two for a character outside the Basic Multilingual Plane.
  std::size_t length = 0;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    length += (b & 0xC0) != 0x80 ? 1 : 0;
    length += b >= 0xF0 ? 1 : 0;
  }
  std::u16string units;
  units.reserve(length);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i, U'\uFFFD');
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return napi_create_string_utf16(env, units.data(), units.size(), v);
}

}  // namespace

// Makes no call that can run JavaScript.
Result<napi_value> make_string(napi_env env, std::string_view text) {
  napi_value v;
  napi_status s = napi_create_string_utf8(env, text.data(), text.size(), &v);
  if (s != napi_ok && text.size() >= kLongText) s = make_string_through_utf16(env, text, &v);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to create napi string value"));
  return v;
}

// Never read an argument this way: Latin-1 is right only for text known to be ASCII.
Result<napi_value> make_string(napi_env env, StoredText text) {
  if (!text.ascii) return make_string(env, text.bytes);
  napi_value v;
  napi_status s = napi_create_string_latin1(env, text.bytes.data(), text.bytes.size(), &v);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to create napi string value"));
  return v;
}

Result<napi_value> make_value(napi_env env, const std::string& text) {
  return make_string(env, text);
}

namespace {

Result<napi_value> make_null(napi_env env) {
  napi_value v;
  napi_status s = napi_get_null(env, &v);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to create napi null value"));
  return v;
}

}  // namespace

Result<napi_value> make_value(napi_env env, const std::optional<std::string_view>& text) {
  return text ? make_string(env, *text) : make_null(env);
}

Result<napi_value> make_value(napi_env env, const std::optional<StoredText>& text) {
  return text ? make_string(env, *text) : make_null(env);
}

Result<napi_value> make_value(napi_env env, const std::optional<std::string>& text) {
  return make_value(env, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

Result<napi_value> make_value(napi_env env, std::int32_t number) {
  napi_value v;
  napi_status s = napi_create_int32(env, number, &v);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to create napi number value"));
  return v;
}

namespace {

// Every string is made before the first element is set: setting one can run JavaScript (a
// setter on Array.prototype), which may change the store that `list` views.
template <class Text>
Result<napi_value> make_array(napi_env env, std::span<const Text> list) {
  std::vector<napi_value> elements;
  elements.reserve(list.size());
  for (const Text& text : list) {
    auto element = make_string(env, text);
    if (!element) return element;
    elements.push_back(*element);
  }
  napi_value array;
  napi_status s = napi_create_array_with_length(env, list.size(), &array);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to create napi Array"));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    s = napi_set_element(env, array, static_cast<std::uint32_t>(i), elements[i]);
    if (s != napi_ok) {
      return nesk::unexpected(
          host_error(s, "Failed to set element with index `" + std::to_string(i) + "`"));
    }
  }
  return array;
}

}  // namespace

Result<napi_value> make_value(napi_env env, const std::vector<std::string>& list) {
  return make_array(env, std::span<const std::string>(list));
}

Result<napi_value> make_value(napi_env env, const std::vector<std::string_view>& list) {
  return make_array(env, std::span<const std::string_view>(list));
}

Result<napi_value> make_value(napi_env env, const std::vector<StoredText>& list) {
  return make_array(env, std::span<const StoredText>(list));
}

Result<napi_value> make_value(napi_env env, std::span<const StoredText> list) {
  return make_array(env, list);
}

Result<napi_value> make_value(napi_env env, bool flag) {
  napi_value v;
  napi_status s = napi_get_boolean(env, flag, &v);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to create napi boolean value"));
  return v;
}

Result<napi_value> make_value(napi_env env, std::uint64_t number) {
  napi_value v;
  // Exact up to 2^53, far beyond any count of pairs.
  napi_status s = napi_create_double(env, static_cast<double>(number), &v);
  if (s != napi_ok) return nesk::unexpected(host_error(s, "Failed to create napi number value"));
  return v;
}

Result<napi_value> make_texts(napi_env env, const std::vector<StoredPair>& pairs) {
  std::vector<StoredText> texts;
  texts.reserve(2 * pairs.size());
  for (const StoredPair& pair : pairs) {
    texts.push_back(pair.key);
    texts.push_back(pair.value);
  }
  return make_array(env, std::span<const StoredText>(texts));
}

namespace detail {

StoreError call_info_failed(napi_status status) {
  return host_error(status, "Failed to initialize napi function call.");
}

}  // namespace detail

}  // namespace tarnwell::napi
