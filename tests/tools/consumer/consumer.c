/* Uses the installed library as any C program would: a message with an
 * argument list built with NSVO, a category name and the list of severities.
 * The registry directory comes from MSGREGFILEPATH. */
#include <stdio.h>
#include <stdlib.h>

#include <kxmsgreg.h>

int main(void) {
    NSVO args;
    char text[512] = "";
    char name[64] = "";
    char **values = NULL;
    int32_t count = 0;
    int32_t i;

    if (NSVOInit(&args, 0) != 0 || !NSVOCat(&args, "psu2") || !NSVOCat(&args, "207")) return 3;
    if (MsgRegGetMessageByMsgID("PSU1003", "fr", args.buffer, text, sizeof text) != MR_OK) return 4;
    NSVOUninit(&args);
    if (MsgRegGetCategoryStr(4, "de", name, sizeof name) != MR_OK) return 5;
    if (MsgRegGetSeverityValues("en", &values, &count) != MR_OK) return 6;
    printf("%s\n%s\n", text, name);
    for (i = 0; i < count; ++i) {
        printf("%s=%s\n", values[2 * i], values[2 * i + 1]);
        free(values[2 * i]);
        free(values[2 * i + 1]);
    }
    free(values);
    return 0;
}
