#pragma once

#include <cstddef>

// The first place at or after From where the Count bytes of Needle stand whole before End; null when
// they stand nowhere there.
const unsigned char *FindBytes(const unsigned char *From, const unsigned char *End, const char *Needle, size_t Count);
