/*
 * kxmsgreg.h - public interface of libkxmsgreg.so.9, the message registry.
 *
 * The library answers questions about a message registry: the localized text
 * of a message with the caller's arguments substituted, all fields of a
 * message in a fixed-layout record, the localized names of categories,
 * sub-categories, severities and context codes, and every value of a type.
 *
 * Conventions that hold for every function below:
 *  - Texts are zero-terminated byte strings; their encoding is not looked at.
 *  - A locale may be null; null stands for the default locale "en". Only the
 *    first two characters of a locale count, in any letter case ("FR",
 *    "fr_FR" and "french" all mean "fr").
 *  - Every buffer passed in is owned by the caller. Texts copied into it are
 *    bounded by the size given; a text that does not fit leaves an empty
 *    text and does not change the status.
 *  - Results handed out on the heap (the arrays and texts of the value
 *    listings, the texts of u8dataToStringBit and fbackup) are released by
 *    the caller with the standard free(); the library has no release
 *    function for them.
 *  - Every function may be called from any thread at any time; nothing needs
 *    to be initialised. Records (MrDBHandle, MrCache, NSVO) belong to one
 *    thread at a time.
 *  - Registry files are searched in "/usr/local/lib/msgreg", then in the
 *    directory named by MSGREGFILEPATH, then in the current directory.
 */
#ifndef KXMSGREG_H
#define KXMSGREG_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KXMR_API __attribute__((visibility("default")))
#define KXMR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KXMR_API
#define KXMR_PRINTF(f, a)
#endif

/* ---- Status values ------------------------------------------------------ */

#define MR_OK 0              /* success */
#define MR_ERR_FAILED (-1)   /* a null output argument, an unopenable file,
                                an unconvertible number, a short listing */
#define MR_ERR_NOT_FOUND 295 /* no such record, or no registry to read */
#define MR_ERR_READ 8218     /* a read came up short */

/* ---- Registry types (mrtype) and database types (dbtype) --------------- */

#define MRT_UNDEFINED 0
#define MRT_MSGREG 1
#define MRT_CAT 2
#define MRT_SUBCAT 3
#define MRT_REVNUMSTR 4
#define MRT_SEVERITY 5
#define MRT_CTXCODE 6
#define MRT_LEDICON 7
#define MRT_CHASSISLED 8
/* types 9 and 10 are string-map types without a name */

#define MRDB_MESSAGES 0
#define MRDB_STRINGMAP 1
#define MRDB_NUMERICMAP 2

/* ---- Caller-supplied content records ----------------------------------- */

/* All fields of a message as texts; 4832 bytes. Each field is filled from the
 * message record's item of the MDT type in its name (message: type 3). */
typedef struct MRContent {
    char text1[32];   /* offset    0, MDT type 1 */
    char text5[32];   /* offset   32, MDT type 5 */
    char text4[32];   /* offset   64, MDT type 4 */
    char message[512]; /* offset  96, MDT type 3, arguments substituted */
    char text6[2048]; /* offset  608, MDT type 6 */
    char text2[2048]; /* offset 2656, MDT type 2 */
    char text7[64];   /* offset 4704, MDT type 7 */
    char text8[64];   /* offset 4768, MDT type 8 */
} MRContent;

/* The same with four fields mapped to numbers (host byte order); 4656 bytes.
 * number5/number4 map through mrtype 4, number7 through 9, number8 through 10. */
typedef struct MRContentWN {
    char text1[32];    /* offset    0 */
    int32_t number5;   /* offset   32 */
    int32_t number4;   /* offset   36 */
    char message[512]; /* offset   40 */
    char text6[2048];  /* offset  552 */
    char text2[2048];  /* offset 2600 */
    int32_t number7;   /* offset 4648 */
    int32_t number8;   /* offset 4652 */
} MRContentWN;

/* ---- Growable text list ------------------------------------------------ */

/* A list of zero-terminated texts back to back, ended by an empty text. Its
 * buffer has exactly the form of a message argument list and may be passed
 * as `args`. The caller owns the record; the list owns `buffer`. */
typedef struct NSVO {
    uint32_t capacity; /* bytes allocated for buffer */
    uint32_t used;     /* bytes in use, the list's final zero included */
    char *buffer;      /* the list, on the heap */
} NSVO;

/* ---- Storage records ---------------------------------------------------- */

/* One row of the file property table, indexed by dbtype. */
typedef struct MrFileStaticProp {
    const char *pattern;   /* file name pattern, one %s for the locale */
    const char *signature; /* four-character binary signature */
} MrFileStaticProp;

/* Client record of the shared-memory cache: serves one blob of a segment. */
typedef struct MrCache {
    uint32_t segment; /* attached segment handle; 0 when none */
    uint8_t *blob;    /* the blob served: its 32-bit big-endian length word */
    uint8_t *cursor;  /* next byte to read, blob + 4 .. blob + 4 + length */
} MrCache;

/* Registry database handle kinds. */
#define MRH_FILE 1             /* source is a FILE * on the registry file */
#define MRH_CACHE_ENGLISH 2    /* source is an MrCache on the English image */
#define MRH_CACHE_NONENGLISH 3 /* source is an MrCache on the loaded locale */
#define MRH_CACHE_INDEX 4      /* source is an MrCache on a cached index blob;
                                  becomes MRH_FILE at its first seek */

typedef struct MrDBHandle {
    void *source;         /* FILE * (kind 1) or MrCache * (kinds 2, 3, 4);
                             null after a failed switch to the file */
    uint16_t localeIndex; /* index of the resolved locale, 0 .. 5 */
    uint32_t kind;        /* MRH_* */
    uint32_t dbtype;      /* MRDB_* of the handle's mrtype */
} MrDBHandle;

/* MrFileParse callbacks. Every pointer shows the bytes as stored in the file
 * (big-endian) and is valid only during the call. A non-zero result ends the
 * walk and becomes MrFileParse's result. */
typedef int32_t (*MrFileHeaderCallback)(const uint8_t *header, void *context);
typedef int32_t (*MrFileEntryCallback)(const uint8_t *entry, uint32_t entryNumber,
                                       uint32_t recordOffset, void *context);
typedef int32_t (*MrFileRecordCallback)(const uint8_t *record, uint32_t entryNumber,
                                        void *context);

/* ---- Public entry points ------------------------------------------------ */

/* The text of message `id` in `locale`, placeholders replaced by `args`
 * (an argument list, or null to copy the text unchanged), into `buffer`.
 * 0, -1 for a null buffer, 295 when there is no such message. */
KXMR_API int32_t MsgRegGetMessageByMsgID(const char *id, const char *locale, const char *args,
                                         char *buffer, uint32_t bufferSize);
/* All fields of message `id` into `content` (cleared first). 0, -1 for a
 * null content, 295 when there is no such message (content untouched). */
KXMR_API int32_t MsgRegGetContentByMsgID(const char *id, const char *locale, const char *args,
                                         MRContent *content);
KXMR_API int32_t MsgRegGetContentWNByMsgID(const char *id, const char *locale, const char *args,
                                           MRContentWN *content);
/* Localized name of a sub-category string, category, severity or context
 * code. 0 (also when the record has no description), -1 for a null buffer,
 * 295 when there is no such record. */
KXMR_API int32_t MsgRegGetSubCategoryStr(const char *id, const char *locale, char *buffer,
                                         uint32_t bufferSize);
KXMR_API int32_t MsgRegGetCategoryStr(uint32_t id, const char *locale, char *buffer,
                                      uint32_t bufferSize);
KXMR_API int32_t MsgRegGetSeverityStr(uint32_t id, const char *locale, char *buffer,
                                      uint32_t bufferSize);
KXMR_API int32_t MsgRegGetStringByContextID(uint32_t id, const char *locale, uint32_t context,
                                            char *buffer, uint32_t bufferSize);
/* Every category, sub-category or severity: *values receives 2 x *count text
 * pointers (id, desc, id, desc, ...), each to be freed, then the array. */
KXMR_API int32_t MsgRegGetCatValues(const char *locale, char ***values, int32_t *count);
KXMR_API int32_t MsgRegGetSubCatValues(const char *locale, char ***values, int32_t *count);
KXMR_API int32_t MsgRegGetSeverityValues(const char *locale, char ***values, int32_t *count);
/* The growable text list: see _NSVOInit, _NSVOCat, _NSVOUninit. */
KXMR_API int NSVOInit(NSVO *record, uint32_t size);
KXMR_API char *NSVOCat(NSVO *record, const char *text);
KXMR_API void NSVOUninit(NSVO *record);

/* ---- General lookups ---------------------------------------------------- */

KXMR_API int32_t MRGetMessageByMsgID(const char *id, const char *locale, const char *args,
                                     char *buffer, uint32_t bufferSize);
KXMR_API int32_t MRGetContentByMsgID(const char *id, const char *locale, const char *args,
                                     MRContent *content);
KXMR_API int32_t MRGetContentWNByMsgID(const char *id, const char *locale, const char *args,
                                       MRContentWN *content);
/* The description of the string-map record keyed by the CRC-32 of `id`. */
KXMR_API int32_t MRGetStringMapping(const char *id, const char *locale, char *buffer,
                                    uint32_t bufferSize, uint32_t mrtype);
/* The same, converted with strtol (base 10, then base 16 on overflow) into a
 * signed 32-bit number. A null number or numberSize below 4 gives 0 and
 * looks nothing up; -1 when neither base converts (number holds the limit). */
KXMR_API int32_t MRGetStringToNumMapping(const char *id, const char *locale, int32_t *number,
                                         uint32_t numberSize, uint32_t mrtype);
/* The description of the numeric-map record of mrtype 2, 5 or 6 (any other
 * gives 295). Only the low 16 bits of id and the low 8 bits of context count. */
KXMR_API int32_t MRGetNumericMapping(uint32_t context, uint32_t id, const char *locale,
                                     char *buffer, uint32_t bufferSize, uint32_t mrtype);
/* Every value of `mrtype`; see MsgRegGetCatValues. *values is written only
 * when a registry could be read. 0, or -1 when fewer values could be listed
 * than were counted (*count is then the number listed). */
KXMR_API int32_t MRGetTypeValues(const char *locale, uint32_t mrtype, char ***values,
                                 int32_t *count);

/* ---- Registry files ----------------------------------------------------- */

/* The mrtype table: 11 bytes, the dbtype of each mrtype. Constant. */
KXMR_API const uint8_t *mrtToIndexOffset(void);
KXMR_API uint32_t mrtToIndexOffsetCount(void);
/* The file property table: 3 records, indexed by dbtype. Constant. */
KXMR_API const MrFileStaticProp *getMrFileStaticProp(void);
KXMR_API uint32_t getMrFileStaticPropCount(void);
/* Reads exactly `size` bytes; 0, or 8218 on a short read. On success a
 * non-null `position` receives the stream position after the read. */
KXMR_API int32_t readAndAdvanceMrFile(void *buffer, uint32_t size, FILE *stream,
                                      uint32_t *position);
/* Opens the registry file of `dbtype` for `locale` ("rb"), searching the
 * three places; null when none opens. A locale that is null, empty or holds
 * a '/' is refused (null). The caller closes the stream with fclose. */
KXMR_API FILE *openRegistryFile2(const char *locale, uint32_t dbtype, uint32_t *fileSize);
/* The same for the database that holds `mrtype` (0 .. 10); `dbtype`, when not
 * null, receives its database type. */
KXMR_API FILE *openRegistryFile(uint32_t mrtype, const char *locale, uint8_t *dbtype,
                                uint32_t *fileSize);
/* Walks the registry file at `path`: header, every index entry, every record,
 * then checks the total size (logged; a mismatch is not an error). 0 when the
 * walk ran to the end, -1 when the file cannot be opened, 8218 on a short
 * read, -1 when a seek or an allocation fails or a record is shorter than
 * 9 bytes, or a callback's non-zero result. Callbacks may be null. */
KXMR_API int32_t MrFileParse(const char *path, MrFileHeaderCallback onHeader,
                             MrFileEntryCallback onEntry, MrFileRecordCallback onRecord,
                             void *context, uint32_t *totalSize);

/* ---- Shared-memory cache client ---------------------------------------- */

/* Opens the cached image of one database of one locale; null when the cache
 * cannot serve. `kind` receives MRH_CACHE_ENGLISH, MRH_CACHE_NONENGLISH or
 * MRH_CACHE_INDEX. Release with MrCCloseCache. */
KXMR_API MrCache *MrCOpenCache(uint16_t localeIndex, uint32_t dbtype, uint32_t *kind);
/* Copies exactly `size` bytes from the cursor; 0, or 8218 with nothing copied.
 * `position` receives the read position plus 4. */
KXMR_API int32_t readAndAdvanceMrCache(void *buffer, uint32_t size, MrCache *cache,
                                       uint32_t *position);
/* whence 0 from the start, 1 forward from the cursor, 2 back from the end;
 * 0, or -1 (cursor unchanged) when the target is outside the blob. */
KXMR_API int32_t fseekMrCache(MrCache *cache, uint32_t offset, uint16_t whence);
KXMR_API void MrCCloseCache(MrCache *cache);

/* ---- Registry database handle ------------------------------------------ */

/* A handle on the database that holds `mrtype` for `locale`: the cache when it
 * can serve, otherwise the file. Null when neither can. */
KXMR_API MrDBHandle *openMrDBHandle(uint32_t mrtype, const char *locale, uint32_t *fileSize);
KXMR_API void closeMrDBHandle(MrDBHandle *handle);
KXMR_API int32_t fseekMrDBHandle(MrDBHandle *handle, int32_t offset, int32_t whence);
KXMR_API int32_t readAndAdvanceMrDBHandle(void *buffer, uint32_t size, MrDBHandle *handle,
                                          uint32_t *position);

/* ---- Diagnostic log ----------------------------------------------------- */

/* Writes one message at `level` (1 CRIT .. 5 debug) when the log level and
 * output let it through. `tag` is accepted and not used. */
KXMR_API void mrlogprintf(unsigned int level, unsigned int tag, const char *format, ...)
    KXMR_PRINTF(3, 4);
KXMR_API void mrlogsetlevel(unsigned int level); /* 0 .. 5; larger ignored */
KXMR_API void mrlogsetoutput(unsigned int output); /* bit 1 console, bit 4 file */
KXMR_API unsigned int mrloglevel(void);
KXMR_API uint16_t mrlogoutput(void);
KXMR_API unsigned int mrlogcyclelevel(void);
KXMR_API uint16_t mrlogcycleoutput(void);
/* The local time as "YYYY-MM-DD HH:MM:SS"; a size of 1 or less writes nothing. */
KXMR_API void mrloggetstrtime(char *buffer, int size);

/* ---- Locales ------------------------------------------------------------ */

/* The six locale names "en", "zh", "fr", "de", "ja", "es"; *count = 6 (a null
 * count is accepted). The texts are the library's own: never free them. */
KXMR_API const char *const *getValidLocaleList(uint32_t *count);
KXMR_API const char *getLocaleByIndex(unsigned int index); /* null above 5 */
KXMR_API const char *getValidLocale(const char *name);     /* null: unknown */
KXMR_API uint16_t getLocaleIndex(const char *name);        /* 0: en or unknown */

/* ---- Checksum ----------------------------------------------------------- */

/* CRC-32 (ISO-HDLC) of a text's bytes; 0 for null. */
KXMR_API uint32_t mr_crc32_str(const char *text);
/* The same over the text's lower-case form. */
KXMR_API uint32_t mr_crc32_strn(const char *text);
/* Releases the checksum table; the next checksum builds it again. Must not
 * run while another thread computes a checksum. */
KXMR_API void crc32_fini(void);

/* ---- Utilities ---------------------------------------------------------- */

/* Starts an empty list with at least 32 bytes of capacity; 0, or -1. */
KXMR_API int _NSVOInit(NSVO *record, uint32_t size);
/* Appends a copy of `text`; returns its address in the buffer, or null (null
 * record or text, a record without buffer, or no memory: list unchanged). */
KXMR_API char *_NSVOCat(NSVO *record, const char *text);
/* Releases the buffer and zeroes the record; null is accepted. */
KXMR_API void _NSVOUninit(NSVO *record);
/* A decimal text as 0 .. 255; anything else (null included) gives 0. */
KXMR_API uint8_t atou8(const char *text);
/* Bytes spelled out as '0'/'1', lowest bit first; null for count 0, null data
 * or no memory. Free the result. */
KXMR_API char *u8dataToStringBit(const uint8_t *data, uint32_t count);
/* Renames `path` to the first free "path-NNNN"; returns that name (free it),
 * or null when nothing was renamed. */
KXMR_API char *fbackup(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* KXMSGREG_H */
