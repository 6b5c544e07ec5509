#pragma once

#include <cstdint>

// The body format of synchronous requests and replies: an element is a tag
// byte, then its content in segments (a big-endian u16 length and that many
// bytes), then an empty segment. Elements nest inside each other's content.
namespace tlv {

const int kTagSize = 1;
const int kLengthSize = 2;
// Every segment the writer makes holds this much, but the last one.
const int kMaxSegment = 16384;
// A segment length no writer makes; lengths from 0x8000 up are refused.
const int kMaxReadSegment = 0x7FFF;

// In place of a segment length: an error block follows, as content: a
// signed u16 code, then an element with the error text.
const uint16_t kErrorMarker = 0xFFFF;
const int kErrorTextTag = 0xD0;

// Codes whose text is fixed, whatever the portal sends.
const int kErrorOutOfQuota = 1;
const int kErrorInvalidTransaction = 1001;

// readTag reads a nested element in pieces of this size.
const int kReadTagPiece = 1024;

}  // namespace tlv
