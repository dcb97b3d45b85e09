// Routines shared inside the library and hidden from its users. Exported
// functions are declared in kxmsgreg.h and are always called by their
// exported names, so that a host program may interpose them.
#pragma once

#include <cstdint>

#include "kxmsgreg.h"

#define KX_LOG_TAG 9u

// The text a log line shows for a null text.
inline const char *kxShow(const char *text) { return text ? text : ""; }

// Query subsystem: the one keyed lookup. Returns a zero-filled calloc'd copy
// of the whole record (length as stored), or null.
uint8_t *getMrRecordByCRC(uint32_t crc, const char *locale, uint32_t mrtype, uint8_t *delimiter,
                          uint8_t *usedDefault);

// Query subsystem: copies `text` into dest replacing placeholders with args.
void substituteMrArgs(char *dest, uint32_t destSize, char *text, uint8_t delimiter,
                      const char *args);

// Support subsystem: extends a finished CRC-32 by `count` bytes.
uint32_t crc32_update(uint32_t crc, const uint8_t *bytes, uint32_t count);

// Storage subsystem: the name of an mrtype for log lines ("MSGREG", ...);
// never reads the name table beyond its nine entries.
const char *mrtName(uint32_t mrtype);
