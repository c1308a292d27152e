/*
 * Turns a name into a 64-bit hash by mixing it, eight bytes at a time, into a four-word state
 * seeded from the key. The key is drawn once and then stays fixed, which the tables depend on: a
 * record must hash the same at lookup as it did at insertion.
 */
#include "broker/memory/namehash.h"

#include <bit>
#include <boost/uuid/entropy_error.hpp>
#include <cstring>
#include <random>

#include "moduleserverlib/diagnostics/randombytes.h"

namespace ovra::brokermodule {

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void Absorb(uint64_t word) {
    v3 ^= word;
    Round();
    v0 ^= word;
  }
};

// Eight bytes as a little-endian word.
uint64_t FullWord(const char* bytes) {
  // Copied with memcpy because the bytes of a name need not be aligned for a 64-bit read.
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The last 0 to 7 bytes as a little-endian word.
uint64_t PartialWord(const char* bytes, size_t count) {
  uint64_t word = 0;
  for (size_t i = 0; i < count; ++i) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the rest of
    // the word. Bytes 01 02 give 0x0201.
    word |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return word;
}

HashKey DrawKey() {
  HashKey key;
  unsigned char bytes[sizeof key.k0 + sizeof key.k1];
  try {
    moduleserverlib::FillRandom(bytes, sizeof bytes);
    std::memcpy(&key.k0, bytes, sizeof key.k0);
    std::memcpy(&key.k1, bytes + sizeof key.k0, sizeof key.k1);
    return key;
  } catch (const boost::uuids::entropy_error&) {
    // Without getrandom (an old kernel): the library's own random source.
  }
  std::random_device device;
  // The device yields 32 bits per call, so two calls fill each half of the key.
  key.k0 = (uint64_t{device()} << 32) ^ device();
  key.k1 = (uint64_t{device()} << 32) ^ device();
  return key;
}

}  // namespace

uint64_t KeyedHash(std::string_view bytes, const HashKey& key) {
  SipState state{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1,
                 0x6c7967656e657261ULL ^ key.k0, 0x7465646279746573ULL ^ key.k1};
  // A name of 19 bytes gives 16 here: two full words, then a tail of 3 bytes.
  const size_t whole = bytes.size() / 8 * 8;
  for (size_t at = 0; at < whole; at += 8) state.Absorb(FullWord(bytes.data() + at));
  // The tail fills at most the low 56 bits, leaving the top byte for the length modulo 256. This
  // word is absorbed even when the tail is empty, and it tells apart names that differ only in
  // trailing zero bytes.
  state.Absorb(PartialWord(bytes.data() + whole, bytes.size() - whole) |
               (uint64_t{bytes.size()} << 56));
  state.v2 ^= 0xff;
  state.Round();
  state.Round();
  state.Round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

const HashKey& ProcessHashKey() {
  static const HashKey key = DrawKey();
  return key;
}

}  // namespace ovra::brokermodule
