// encode and decode: the two byte-level walks over a record description
// (archive/schema.hpp). encode appends a record to a byte vector that the
// caller has reserved with encoded_size, so it never reallocates; decode fills
// a default-constructed record from a PayloadReader and reports failure only
// through the reader's sticky flag.
//
//   std::vector<std::byte> bytes;
//   bytes.reserve(encoded_size(plan));
//   encode(bytes, plan);
//   PayloadReader in(bytes);
//   JacobianPlan back;
//   decode(in, back);                 // in.failed() on any short or bad field
//
// Decoding untrusted bytes, what must stay true:
//   * a count or length is checked against the bytes left before anything is
//     allocated for it: a vector's count against left / (the fewest bytes one
//     element can take), a string's length against left;
//   * once the flag is set, nothing more is consumed and every remaining
//     member keeps its default value;
//   * vectors of 4- and 8-byte scalars move as one block copy both ways.
#pragma once

#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include "archive/payload_reader.hpp"
#include "archive/schema.hpp"
#include "base/byte_order.hpp"

namespace vor::rt::schema {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "archives are little-endian; mixed-endian hosts are not supported");

namespace detail {

template <class T>
auto raw_bits(T value) {
  if constexpr (std::same_as<T, double>) {
    return std::bit_cast<std::uint64_t>(value);
  } else if constexpr (std::same_as<T, bool>) {
    return static_cast<std::uint8_t>(value ? 1 : 0);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::uint8_t>(value);
  } else {
    return value;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Encoding.

template <class T>
void encode(std::vector<std::byte>& bytes, const T& value) {
  if constexpr (ScalarField<T>) {
    append_le(bytes, detail::raw_bits(value));
  } else if constexpr (BytesField<T>) {
    append_le(bytes, static_cast<std::uint64_t>(value.size()));
    const auto* first = reinterpret_cast<const std::byte*>(value.data());
    bytes.insert(bytes.end(), first, first + value.size());
  } else if constexpr (VectorField<T>) {
    using Element = typename T::value_type;
    append_le(bytes, static_cast<std::uint64_t>(value.size()));
    if constexpr (BlockScalar<Element> && std::endian::native == std::endian::little) {
      const auto* first = reinterpret_cast<const std::byte*>(value.data());
      bytes.insert(bytes.end(), first, first + value.size() * sizeof(Element));
    } else {
      for (const Element& element : value) encode(bytes, element);
    }
  } else {
    std::apply([&](const auto&... field) { (encode(bytes, value.*(field.member)), ...); },
               Description<T>::fields);
  }
}

// ---------------------------------------------------------------------------
// Decoding.

template <class T>
void decode(PayloadReader& in, T& value);

template <ScalarField T>
void decode_scalar(PayloadReader& in, T& value) {
  using Bits = decltype(detail::raw_bits(value));
  const auto bytes = in.take(sizeof(Bits));
  if (!bytes) return;
  const Bits bits = load_le<Bits>(*bytes);
  if constexpr (std::same_as<T, double>) {
    value = std::bit_cast<double>(bits);
  } else if constexpr (std::same_as<T, bool>) {
    value = bits != 0;
  } else if constexpr (std::same_as<T, Op>) {
    // A node's operation is stored as an index into the file's label table.
    const auto op = in.op(bits);
    if (op)
      value = *op;
    else
      in.fail();
  } else if constexpr (std::is_enum_v<T>) {
    value = static_cast<T>(bits);
  } else {
    value = bits;
  }
}

template <BytesField T>
void decode_bytes(PayloadReader& in, T& value) {
  std::uint64_t length = 0;
  decode_scalar(in, length);
  if (in.failed()) return;
  const auto bytes = in.take(length);  // refuses a length beyond the bytes left
  if (!bytes) return;
  value.resize(bytes->size());
  if (!bytes->empty()) std::memcpy(value.data(), bytes->data(), bytes->size());
}

template <VectorField T>
void decode_vector(PayloadReader& in, T& value) {
  using Element = typename T::value_type;
  std::uint64_t count = 0;
  decode_scalar(in, count);
  if (in.failed()) return;
  if (count > in.left() / min_encoded_size<Element>()) {
    in.fail();
    return;
  }
  value.resize(count);
  if constexpr (BlockScalar<Element> && std::endian::native == std::endian::little) {
    const auto bytes = in.take(count * sizeof(Element));
    if (bytes && !bytes->empty()) std::memcpy(value.data(), bytes->data(), bytes->size());
  } else {
    for (Element& element : value) {
      decode(in, element);
      if (in.failed()) return;
    }
  }
}

template <class T>
void decode(PayloadReader& in, T& value) {
  if constexpr (ScalarField<T>) {
    decode_scalar(in, value);
  } else if constexpr (BytesField<T>) {
    decode_bytes(in, value);
  } else if constexpr (VectorField<T>) {
    decode_vector(in, value);
  } else {
    std::apply([&](const auto&... field) { (decode(in, value.*(field.member)), ...); },
               Description<T>::fields);
  }
}

}  // namespace vor::rt::schema
