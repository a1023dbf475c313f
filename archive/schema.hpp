// Record descriptions: how the archive lays out a record without naming a
// single byte by hand. A described record type carries an ordered list of
// fields (name, member); five generic walks over that list do all the work:
//
//   schema_hash_of<Ts...>()   a 32-bit value naming the exact layout of Ts
//   encoded_size(record)      the exact number of bytes encode will append
//   encode(bytes, record)     appends the record (archive/codec.hpp)
//   decode(reader, record)    fills a default-constructed record (codec.hpp)
//   same(a, b)                whether a and b encode to the same bytes
//
// The bytes carry no names, tags or padding; the layout is known only through
// the description, and the schema hash guards it: renaming a field, reordering
// fields, changing a width or a nesting changes the hash, and a file written
// under another description is refused before its payload is read.
//
//   struct Point { std::uint32_t x; double y; };
//   template <> struct Description<Point> {
//     static constexpr std::tuple fields{Field{"x", &Point::x}, Field{"y", &Point::y}};
//   };
//   std::vector<std::byte> bytes;
//   encode(bytes, Point{1, 2.0});           // 12 bytes: u4 then f8
//
// Member kinds, with the type text the hash reads and the encoding (all
// integers little-endian, nothing aligned):
//   u1 u4 u8   uint8_t/uint32_t/uint64_t, bool (0 or 1; any non-zero reads
//              as true) and one-byte enums (the raw byte, unchecked)
//   f8         double, the 8 bytes of its IEEE 754 value
//   str, blob  std::string, Blob: u64 length, then the bytes
//   vec<T>     std::vector<T>: u64 count, then each element
//   {...}      a described record: its fields in order
//
// This hash is a fixed algorithm (FNV-1a, 32 bits) over a fixed token
// sequence, so it is the same on every host and build; never std::hash.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/fnv.hpp"

namespace vor::rt::schema {

using Blob = std::vector<std::byte>;

// One described field: its name in the schema and the member it reads.
template <class Record, class Member>
struct Field {
  std::string_view name;
  Member Record::* member;
};
template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;

// Specialise with `static constexpr std::tuple fields{Field{...}, ...};`.
template <class T>
struct Description;

template <class T>
concept Described = requires { Description<T>::fields; };

template <class T>
concept UnsignedField =
    std::same_as<T, std::uint8_t> || std::same_as<T, std::uint32_t> ||
    std::same_as<T, std::uint64_t> || std::same_as<T, bool> ||
    (std::is_enum_v<T> && sizeof(T) == 1 && std::is_unsigned_v<std::underlying_type_t<T>>);

template <class T>
concept ScalarField = UnsignedField<T> || std::same_as<T, double>;

template <class T>
concept BytesField = std::same_as<T, std::string> || std::same_as<T, Blob>;

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <class T>
concept VectorField = is_vector<T> && !BytesField<T> && !std::same_as<T, std::vector<bool>>;

// Vectors of these move as one block copy in both directions.
template <class T>
concept BlockScalar =
    std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t> || std::same_as<T, double>;

// ---------------------------------------------------------------------------
// Schema hash.

class SchemaHasher {
 public:
  // A name, a punctuation or a type token: its bytes, then its length as u32.
  constexpr void token(std::string_view text) {
    hash_.bytes(text);
    hash_.le(static_cast<std::uint32_t>(text.size()));
  }
  // The width after "u" or "f", as u32.
  constexpr void width(std::uint32_t bytes) { hash_.le(bytes); }
  constexpr std::uint32_t value() const { return hash_.value(); }

 private:
  Fnv1a<std::uint32_t> hash_;
};

template <class T>
constexpr void feed_type(SchemaHasher& hasher);

template <class Record, class Member>
constexpr void feed_field(SchemaHasher& hasher, const Field<Record, Member>& field) {
  hasher.token(field.name);
  hasher.token(":");
  feed_type<Member>(hasher);
  hasher.token(";");
}

template <class T>
constexpr void feed_type(SchemaHasher& hasher) {
  if constexpr (UnsignedField<T>) {
    hasher.token("u");
    hasher.width(sizeof(T));
  } else if constexpr (std::same_as<T, double>) {
    hasher.token("f");
    hasher.width(8);
  } else if constexpr (std::same_as<T, std::string>) {
    hasher.token("str");
  } else if constexpr (std::same_as<T, Blob>) {
    hasher.token("blob");
  } else if constexpr (VectorField<T>) {
    hasher.token("vec<");
    feed_type<typename T::value_type>(hasher);
    hasher.token(">");
  } else {
    static_assert(Described<T>, "every archived member has a kind or a description");
    hasher.token("{");
    std::apply([&](const auto&... field) { (feed_field(hasher, field), ...); },
               Description<T>::fields);
    hasher.token("}");
  }
}

// The hash of the records' descriptions, one after the other, each from its
// "{" to its "}".
template <class... Records>
constexpr std::uint32_t schema_hash_of() {
  SchemaHasher hasher;
  (feed_type<Records>(hasher), ...);
  return hasher.value();
}

// ---------------------------------------------------------------------------
// Sizes.

// The fewest bytes one encoded T can take: what a count read from a file is
// checked against before anything is allocated for it.
template <class T>
constexpr std::size_t min_encoded_size() {
  if constexpr (ScalarField<T>) {
    return sizeof(T);
  } else if constexpr (BytesField<T> || VectorField<T>) {
    return 8;
  } else {
    return std::apply(
        [](const auto&... field) {
          return (
              std::size_t{0} + ... +
              min_encoded_size<std::remove_cvref_t<decltype(std::declval<T>().*(field.member))>>());
        },
        Description<T>::fields);
  }
}

template <class T>
std::size_t encoded_size(const T& value) {
  if constexpr (ScalarField<T>) {
    return sizeof(T);
  } else if constexpr (BytesField<T>) {
    return 8 + value.size();
  } else if constexpr (VectorField<T>) {
    using Element = typename T::value_type;
    if constexpr (ScalarField<Element>) {
      return 8 + value.size() * sizeof(Element);
    } else {
      std::size_t size = 8;
      for (const Element& element : value) size += encoded_size(element);
      return size;
    }
  } else {
    return std::apply(
        [&](const auto&... field) {
          return (std::size_t{0} + ... + encoded_size(value.*(field.member)));
        },
        Description<T>::fields);
  }
}

// ---------------------------------------------------------------------------
// Equality as the file sees it: every described field, doubles by their bits
// (so -0.0 differs from 0.0 and a NaN equals the same NaN), without encoding.
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::same_as<T, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else if constexpr (UnsignedField<T> || BytesField<T>) {
    return a == b;
  } else if constexpr (VectorField<T>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  } else {
    return std::apply(
        [&](const auto&... field) { return (same(a.*(field.member), b.*(field.member)) && ...); },
        Description<T>::fields);
  }
}

}  // namespace vor::rt::schema
