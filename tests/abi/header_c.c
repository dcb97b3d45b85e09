/* The public header compiles as C; the record layouts are the documented
 * ones; and a C program can call the library. */
#include "kxmsgreg.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* A layout mismatch stops the build here, before anything runs. Each offset also fixes the room
   before it: message spans 96 to 608, so 512 bytes. */
_Static_assert(sizeof(MRContent) == 4832, "MRContent is 4832 bytes");
_Static_assert(offsetof(MRContent, text5) == 32, "text5");
_Static_assert(offsetof(MRContent, text4) == 64, "text4");
_Static_assert(offsetof(MRContent, message) == 96, "message");
_Static_assert(offsetof(MRContent, text6) == 608, "text6");
_Static_assert(offsetof(MRContent, text2) == 2656, "text2");
_Static_assert(offsetof(MRContent, text7) == 4704, "text7");
_Static_assert(offsetof(MRContent, text8) == 4768, "text8");
/* The last offset plus a four-byte number gives the size, 4652 + 4 = 4656, leaving no tail
   padding. */
_Static_assert(sizeof(MRContentWN) == 4656, "MRContentWN is 4656 bytes");
_Static_assert(offsetof(MRContentWN, number5) == 32, "number5");
_Static_assert(offsetof(MRContentWN, number4) == 36, "number4");
_Static_assert(offsetof(MRContentWN, message) == 40, "message");
_Static_assert(offsetof(MRContentWN, text6) == 552, "text6");
_Static_assert(offsetof(MRContentWN, text2) == 2600, "text2");
_Static_assert(offsetof(MRContentWN, number7) == 4648, "number7");
_Static_assert(offsetof(MRContentWN, number8) == 4652, "number8");

int main(void) {
    int failed = 0;
    uint32_t count = 0;
    const char *const *list = getValidLocaleList(&count);
    /* The count is tested first, so list[0] is read only when six entries were reported. */
    if (count != 6 || strcmp(list[0], "en") != 0) {
        puts("getValidLocaleList from C");
        failed++;
    }
    /* 0xCBF43926 is the standard CRC-32 check value for these nine digits. */
    if (mr_crc32_str("123456789") != 0xCBF43926u) {
        puts("mr_crc32_str from C");
        failed++;
    }
    char buffer[8] = "x";
    /* A null buffer of size 0 must yield MR_ERR_FAILED. */
    if (MRGetMessageByMsgID("id", "en", NULL, NULL, 0) != MR_ERR_FAILED || buffer[0] != 'x') {
        puts("MRGetMessageByMsgID null buffer from C");
        failed++;
    }
    /* The 3 is the number of checks above and must change with them. */
    printf("%d passed, %d failed\n", 3 - failed, failed);
    return failed != 0;
}
