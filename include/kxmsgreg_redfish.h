/*
 * kxmsgreg_redfish.h - from a Redfish MessageId to the identifier the
 * registry serves. Header only: nothing here is in libkxmsgreg.so.9, and a
 * program needs no more than this file (C99 or C++).
 *
 * An event names its message by a MessageId of the form
 * <RegistryPrefix>.<major>.<minor>[.<errata>].<MessageKey>. A registry
 * imported from Redfish serves that message as <RegistryPrefix>.<MessageKey>:
 * the version, everything between the first and the last dot, is dropped,
 * so "Base.1.22.1.AccessDenied" and "Base.1.19.AccessDenied" are both
 * looked up as "Base.AccessDenied". A text with fewer than two dots is the
 * identifier itself. msgreg applies the same rule, from this file.
 *
 *     char id[128];
 *     if (MsgRegIdOfMessageId(event->MessageId, id, sizeof id) < sizeof id)
 *         MsgRegGetMessageByMsgID(id, "en", args, text, sizeof text);
 *
 * The identifier is never longer than the MessageId: a buffer of the
 * MessageId's length plus one always holds it.
 */
#ifndef KXMSGREG_REDFISH_H
#define KXMSGREG_REDFISH_H

#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The identifier of the `length` bytes at `messageId`, as two pieces of it:
 * its first `*headLength` bytes (through the first dot) followed by the
 * bytes from `*tailOffset` to the end (after the last dot). Returns 1 when
 * the text has the form of a MessageId (two dots or more); otherwise 0, and
 * the identifier is the whole text (`*headLength` = `*tailOffset` =
 * `length`).
 */
static inline int MsgRegMessageIdParts(const char *messageId, size_t length, size_t *headLength,
                                       size_t *tailOffset) {
    size_t first = length, last = length, i;
    for (i = 0; i < length; ++i)
        if (messageId[i] == '.') {
            if (first == length) first = i;
            last = i;
        }
    if (first == length || first == last) {
        *headLength = length;
        *tailOffset = length;
        return 0;
    }
    *headLength = first + 1;
    *tailOffset = last + 1;
    return 1;
}

/*
 * Writes the identifier of the zero-terminated `messageId` into `buffer`
 * (at most `size` bytes, the terminating zero included) and returns its
 * length without the zero. When it does not fit (a result of `size` or
 * more) `buffer` holds an empty text, as the library leaves a text that
 * does not fit; a `size` of 0 writes nothing. `buffer` may be `messageId`
 * itself.
 */
static inline size_t MsgRegIdOfMessageId(const char *messageId, char *buffer, size_t size) {
    const size_t length = strlen(messageId);
    size_t head, tail, total;
    MsgRegMessageIdParts(messageId, length, &head, &tail);
    total = head + (length - tail);
    if (size == 0) return total;
    if (total >= size) {
        buffer[0] = '\0';
        return total;
    }
    memmove(buffer, messageId, head);
    memmove(buffer + head, messageId + tail, length - tail);
    buffer[total] = '\0';
    return total;
}

#ifdef __cplusplus
}
#endif

#endif /* KXMSGREG_REDFISH_H */
