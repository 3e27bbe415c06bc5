// The constants and tables that name an algorithm for crypto:NAME: each a
// value that code of that algorithm holds as an immediate in its rounds, or
// the first entries of a table it reads by index.
#include "loop_traits.hpp"

namespace sim::analysis {

const std::vector<CryptoConstant> &crypto_constants() {
  static const std::vector<CryptoConstant> table = {
      {"tea", 0x9e3779b9},          // TEA and XTEA: the golden-ratio delta
      {"tea", 0xc6ef3720},          // TEA: 32 deltas, decryption's starting sum
      {"crc32", 0xedb88320},        // the reflected polynomial
      {"crc32", 0x04c11db7},        // the polynomial
      {"crc32c", 0x82f63b78},       // Castagnoli's, reflected
      {"fnv", 0x01000193},          // FNV-1 and FNV-1a, 32 bits: the prime
      {"fnv", 0x811c9dc5},          // and the offset basis
      {"fnv", 0x00000100000001b3},  // 64 bits: the prime
      {"fnv", 0xcbf29ce484222325},  // and the offset basis
      {"md5", 0xd76aa478},          // the first round constants T[1..5]
      {"md5", 0xe8c7b756},
      {"md5", 0x242070db},
      {"md5", 0xc1bdceee},
      {"md5", 0xf57c0faf},
      {"sha1", 0x5a827999},  // the four round constants
      {"sha1", 0x6ed9eba1},
      {"sha1", 0x8f1bbcdc},
      {"sha1", 0xca62c1d6},
      {"sha256", 0x428a2f98},  // the first round constants K[0..3]
      {"sha256", 0x71374491},
      {"sha256", 0xb5c0fbcf},
      {"sha256", 0xe9b5dba5},
      {"murmur", 0xcc9e2d51},  // MurmurHash3 x86_32: c1, c2
      {"murmur", 0x1b873593},
      {"murmur", 0x5bd1e995},  // MurmurHash2: m
      {"murmur", 0x85ebca6b},  // MurmurHash3 fmix32
      {"murmur", 0xc2b2ae35},
      {"murmur", 0x87c37b91114253d5},  // MurmurHash3 x64_128: c1, c2
      {"murmur", 0x4cf5ad432745937f},
      {"murmur", 0xc6a4a7935bd1e995},  // MurmurHash64A: m
  };
  return table;
}

const std::vector<CryptoTable> &crypto_tables() {
  static const std::vector<CryptoTable> table = {
      {"aes", 1, {0x63, 0x7c, 0x77, 0x7b}},                          // the S-box
      {"aes", 1, {0x52, 0x09, 0x6a, 0xd5}},                          // the inverse S-box
      {"aes", 4, {0xc66363a5, 0xf87c7c84, 0xee777799, 0xf67b7b8d}},  // Te0
      {"aes", 4, {0xa56363c6, 0x847c7cf8, 0x997777ee, 0x8d7b7bf6}},  // Te0, the other order
      {"aes", 4, {0x51f4a750, 0x7e416553, 0x1a17a4c3, 0x3a275e96}},  // Td0
      {"aes", 4, {0x50a7f451, 0x5365417e, 0xc3a4171a, 0x965e273a}},  // Td0, the other order
      {"crc32", 4, {0x00000000, 0x77073096, 0xee0e612c, 0x990951ba}},
      {"md5", 4, {0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee}},
      {"sha256", 4, {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5}},
  };
  return table;
}

}  // namespace sim::analysis
