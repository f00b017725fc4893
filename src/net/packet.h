// The 512-byte datagram every client, peer and this server exchange, and the
// codecs of its fields.
//
// Fields are fixed: chars, hex(N) texts, little-endian binary(N) numbers and
// bounded texts at the offsets of net/protocol.h. The client library shares
// this header with the server; the server's reply builders are in
// net/reply.h. Nothing here allocates.
#pragma once

#include <cstdint>

#include "net/protocol.h"

namespace tlmd::net {

struct Packet_t {
  unsigned char b[kPacketSize];
};

struct RequestName {
  char code;
  const char* name;
};
// Every request code with the server's own name for it.
extern const RequestName kRequestNames[];
extern const int kRequestNameCount;
// The name of a request code, or nullptr for a code the server does not know.
const char* request_name(char code);

// hex(N): lower-case hex text without leading zeros, left-aligned, zero
// padded, no terminator when full; a negative value is written as its 32-bit
// two's complement; a longer text is cut to its first width digits.
void hex_put(unsigned char* field, long value, int width);
// Reads at most width bytes with util::hex_value; an empty field reads 0.
int32_t hex_get(const unsigned char* field, int width);
// binary(N), 1 <= width <= 4, least significant byte first.
void le_put(unsigned char* field, uint32_t value, int width);
uint32_t le_get(const unsigned char* field, int width);
// binary(8): a 64-bit count, least significant byte first.
void le_put64(unsigned char* field, uint64_t value);
uint64_t le_get64(const unsigned char* field);
// Copies at most width bytes of src (nullptr = ""), zero-pads a shorter
// text to width, and writes a terminator at dest[width] when src has width
// or more characters: dest holds width + 1 bytes.
void text_put(unsigned char* dest, const char* src, int width);
// Writes src into a packet field of exactly width bytes: at most width
// characters, zero padded, unterminated when full; never touches the byte
// after the field, which belongs to the next one.
void field_put(unsigned char* field, const char* src, int width);
// Copies a text field of width bytes into out (width + 1 bytes), stopping at
// the first zero byte, and terminates it.
void text_get(char* out, const unsigned char* field, int width);

}  // namespace tlmd::net
