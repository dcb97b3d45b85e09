// MrFileParse: walks a registry file from its header through every index
// entry to every record, hands each part to the caller, and checks that the
// file is as long as its index says.
//
// The walk goes back and forth between the index and the records, reading
// one entry and one record at a time, so it holds at most one record in
// memory whatever the size of the file. Every read asks for an exact count:
// a file that ends early ends the walk with MR_ERR_READ. The file is opened
// as every registry file is (support/registry_open.h): a path naming a FIFO,
// a device or a directory fails as a file that cannot be opened.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "internal.h"
#include "support/registry_open.h"
#include "support/error_text.h"
#include "support/bytes.h"
#include "support/heap.h"
#include "support/registry_layout.h"
#include "support/registry_walk.h"

namespace {

using kx::registry::kEntrySize;
using kx::registry::kHeaderSize;
// The walker reads the record head, the first item head and one data byte
// in one piece; a shorter record is malformed.
constexpr uint32_t kRecordHeadRead = kx::registry::kWalkedRecordMin;

struct FileCloser {
    void operator()(FILE *stream) const { std::fclose(stream); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct Callbacks {
    MrFileHeaderCallback onHeader;
    MrFileEntryCallback onEntry;
    MrFileRecordCallback onRecord;
    void *context;
};

// Logs a failed seek or position query and gives the walk's failure status.
int32_t positionFailed(const char *what) {
    const int err = errno;
    char text[128];
    mrlogprintf(3, KX_LOG_TAG, "MrFileParse: failed %s error: %s\n", what,
                kx::errorText(err, text));
    return MR_ERR_FAILED;
}

// Reads the record that starts at `offset` and hands it to the record
// callback. Adds the record and its index entry to `total`.
int32_t walkRecord(FILE *stream, uint32_t entryNumber, uint32_t offset, const Callbacks &cb,
                   uint32_t &total) {
    if (fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) return positionFailed("fseek");

    uint8_t head[kRecordHeadRead];
    int32_t status = readAndAdvanceMrFile(head, sizeof head, stream, nullptr);
    if (status != MR_OK) return status;

    const uint32_t length = kx::loadBe16(head);
    if (length < kRecordHeadRead) {
        mrlogprintf(3, KX_LOG_TAG,
                    "MrFileParse: record of entry %u at offset %u is %u bytes long, below %u\n",
                    entryNumber, offset, length, kRecordHeadRead);
        return MR_ERR_FAILED;
    }

    kx::HeapPtr<uint8_t> record = kx::heapZeroed<uint8_t>(length);
    if (!record) {
        mrlogprintf(3, KX_LOG_TAG, "MrFileParse: no memory for the %u-byte record of entry %u\n",
                    length, entryNumber);
        return MR_ERR_FAILED;
    }
    std::memcpy(record.get(), head, sizeof head);
    status = readAndAdvanceMrFile(record.get() + sizeof head, length - kRecordHeadRead, stream,
                                  nullptr);
    if (status != MR_OK) return status;

    total += length + kEntrySize;
    if (cb.onRecord) return cb.onRecord(record.get(), entryNumber, cb.context);
    return MR_OK;
}

// Compares the file's size less its final byte with what the index accounts for.
int32_t checkTotalSize(FILE *stream, uint32_t total, uint32_t *totalSize) {
    if (fseeko(stream, 0, SEEK_END) != 0) return positionFailed("fseek");
    const off_t end = ftello(stream);
    if (end < 0) return positionFailed("ftell");

    const uint32_t size = static_cast<uint32_t>(end - 1);
    if (size == total)
        mrlogprintf(4, KX_LOG_TAG, "MrFileParse: Total size check: %u: - OK\n", total);
    else
        mrlogprintf(4, KX_LOG_TAG,
                    "MrFileParse: Total size check: mismatch error: file: %u read calculated: %u\n",
                    size, total);
    if (totalSize) *totalSize = total;
    return MR_OK;
}

int32_t walk(FILE *stream, const Callbacks &cb, uint32_t *totalSize) {
    uint8_t header[kHeaderSize];
    int32_t status = readAndAdvanceMrFile(header, sizeof header, stream, nullptr);
    if (status != MR_OK) return status;
    if (cb.onHeader) {
        status = cb.onHeader(header, cb.context);
        if (status != MR_OK) return status;
    }

    const uint32_t entryCount = kx::registry::decodeHeader(header).entryCount;
    uint32_t indexPosition = kHeaderSize;
    uint32_t total = kHeaderSize;
    for (uint32_t i = 0; i < entryCount; ++i) {
        if (fseeko(stream, static_cast<off_t>(indexPosition), SEEK_SET) != 0)
            return positionFailed("fseek");
        uint8_t entry[kEntrySize];
        // Where the next entry starts, should the stream not tell.
        uint32_t next = indexPosition + kEntrySize;
        status = readAndAdvanceMrFile(entry, sizeof entry, stream, &next);
        if (status != MR_OK) return status;
        indexPosition = next;

        const uint32_t offset = kx::registry::decodeEntry(entry).offset;
        if (cb.onEntry) {
            status = cb.onEntry(entry, i, offset, cb.context);
            if (status != MR_OK) return status;
        }
        status = walkRecord(stream, i, offset, cb, total);
        if (status != MR_OK) return status;
    }
    return checkTotalSize(stream, total, totalSize);
}

}  // namespace

extern "C" int32_t MrFileParse(const char *path, MrFileHeaderCallback onHeader,
                               MrFileEntryCallback onEntry, MrFileRecordCallback onRecord,
                               void *context, uint32_t *totalSize) {
    mrlogprintf(5, KX_LOG_TAG, "MrFileParse: entry\n");
    int32_t status = MR_ERR_FAILED;
    int err = 0;
    FilePtr stream(kx::openRegistryStream(path, err));
    if (!stream) {
        char text[128];
        mrlogprintf(3, KX_LOG_TAG, "MrFileParse: failed to open file: %s error: %s\n",
                    kxShow(path), kx::errorText(err, text));
    } else {
        mrlogprintf(1, KX_LOG_TAG, "FILE opened %s in MrFileParse\n", path);
        status = walk(stream.get(), Callbacks{onHeader, onEntry, onRecord, context}, totalSize);
        stream.reset();
    }
    mrlogprintf(5, KX_LOG_TAG, "MrFileParse: exit status: %d\n", status);
    return status;
}
