/* What loops do: one function per kind of loop that a reverse engineer looks
   for first (a key schedule, cipher rounds, a checksum, a hash, a decoder),
   and the plain loops that must not be mistaken for them (a scan, a copy, a
   counter, a loop around a call). Each is kept apart (noinline); built at -O2
   without vectorizing, so that the loops are the compiler's usual scalar
   ones, and volatile where the compiler would fold a loop away. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define KEEP __attribute__((noinline))

volatile int sink;

/* RC4's key schedule: 256 rounds, each swapping two bytes of one table. */
KEEP void rc4_key_schedule(uint8_t state[256], const uint8_t *key, size_t key_length)
{
    for (int i = 0; i < 256; ++i)
        state[i] = (uint8_t)i;
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (uint8_t)(j + state[i] + key[i % key_length]);
        uint8_t t = state[i];
        state[i] = state[j];
        state[j] = t;
    }
}

/* TEA's 32 rounds, with its constant. */
KEEP void tea_encrypt(uint32_t v[2], const uint32_t k[4])
{
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (int i = 0; i < 32; ++i) {
        sum += 0x9e3779b9;
        v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
        v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    v[0] = v0;
    v[1] = v1;
}

/* CRC-32 bit by bit: the reflected polynomial in the inner loop. */
KEEP uint32_t crc32_bitwise(const uint8_t *data, size_t length)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

/* FNV-1a over a string: its prime in the loop. */
KEEP uint32_t fnv1a(const char *text)
{
    uint32_t hash = 0x811c9dc5u;
    for (; *text; ++text) {
        hash ^= (uint8_t)*text;
        hash *= 0x01000193u;
    }
    return hash;
}

/* A decoder: each byte xored with a key byte, in place. */
KEEP void xor_decode(uint8_t *data, size_t length, uint8_t key)
{
    for (size_t i = 0; i < length; ++i)
        data[i] ^= key;
}

/* A scan for the terminating zero: a load compared with a constant. */
KEEP size_t scan_length(const char *text)
{
    const char *p = text;
    while (*(volatile const char *)p != 0)
        ++p;
    return (size_t)(p - text);
}

/* A copy: a load and a store per round, through advancing pointers. */
KEEP void copy_words(uint32_t *to, const uint32_t *from, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        ((volatile uint32_t *)to)[i] = from[i];
}

/* A plain counter: 100 rounds, no constant of any algorithm. */
KEEP int count_to_hundred(void)
{
    int total = 0;
    for (int i = 0; i < 100; ++i)
        total += sink;
    return total;
}

/* A loop around a call. */
KEEP int report_one(int n)
{
    sink = n;
    return n * 3;
}

KEEP int call_each(int count)
{
    int total = 0;
    for (int i = 0; i < count; ++i)
        total += report_one(i);
    return total;
}

/* A flattened state machine: one switch that every case returns to. */
KEEP int state_machine(const char *input)
{
    /* In memory, as a flattening obfuscator keeps it: the compiler cannot
       thread one case into the next. */
    volatile int state = 0;
    int result = 0;
    for (;;) {
        switch (state) {
        case 0:
            result += 1;
            state = *input ? 1 : 5;
            break;
        case 1:
            result ^= (uint8_t)*input;
            state = 2;
            break;
        case 2:
            result = result * 7 + 1;
            state = 3;
            break;
        case 3:
            ++input;
            state = 4;
            break;
        case 4:
            result -= sink;
            state = 0;
            break;
        case 5:
            return result;
        default:
            state = 0;
            break;
        }
        sink = state;
    }
}

/* AES's S-box, read by index. */
static const uint8_t aes_sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

/* AES's SubBytes over one 16-byte state: a table read per byte. */
KEEP void aes_sub_bytes(uint8_t state[16])
{
    for (int i = 0; i < 16; ++i)
        state[i] = aes_sbox[state[i]];
}

int main(int argc, char **argv)
{
    (void)argv;
    uint8_t state[256], key[5] = {'K', 'e', 'y', '!', (uint8_t)argc};
    rc4_key_schedule(state, key, sizeof key);
    uint32_t block[2] = {1, 2}, tea_key[4] = {3, 4, 5, 6};
    tea_encrypt(block, tea_key);
    uint32_t copy[4], words[4] = {7, 8, 9, (uint32_t)argc};
    copy_words(copy, words, 4);
    xor_decode(state, sizeof state, 0x5a);
    aes_sub_bytes(state);
    printf("%02x %08x %08x %08x %zu %u %d %d %d\n", state[0], block[0],
           crc32_bitwise(state, sizeof state), fnv1a("vantro"), scan_length("loops"), copy[3],
           count_to_hundred(), call_each(argc), state_machine("abc"));
    return 0;
}
