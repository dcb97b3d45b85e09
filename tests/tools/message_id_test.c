/* The installed kxmsgreg_redfish.h as a C program uses it: every case of the
 * rule, a buffer too small (an empty text, the length needed) and the
 * identifier written over the MessageId itself. */
#include <stdio.h>
#include <string.h>

#include <kxmsgreg_redfish.h>

#include "message_id_cases.h"

static int failures = 0;

static void expect(int ok, const char *what, const char *messageId) {
    if (ok) return;
    printf("FAILED: %s for \"%s\"\n", what, messageId);
    ++failures;
}

int main(void) {
    size_t i;
    for (i = 0; i < sizeof kMessageIdCases / sizeof kMessageIdCases[0]; ++i) {
        const char *id = kMessageIdCases[i].messageId, *want = kMessageIdCases[i].identifier;
        char buffer[64], small[4] = "xyz", same[64];
        size_t length = MsgRegIdOfMessageId(id, buffer, sizeof buffer);
        expect(length == strlen(want) && strcmp(buffer, want) == 0, "the identifier", id);
        if (strlen(want) >= sizeof small) {
            expect(MsgRegIdOfMessageId(id, small, sizeof small) == strlen(want), "the length needed", id);
            expect(small[0] == '\0', "an empty text when it does not fit", id);
        }
        expect(MsgRegIdOfMessageId(id, NULL, 0) == strlen(want), "the length with no buffer", id);
        strcpy(same, id);
        MsgRegIdOfMessageId(same, same, sizeof same);
        expect(strcmp(same, want) == 0, "the identifier over the MessageId", id);
    }
    if (failures == 0) printf("%u cases\n", (unsigned)i);
    return failures == 0 ? 0 : 1;
}
