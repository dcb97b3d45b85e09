/* One client of the fleet test, run inside a controller while its registry
 * package is updated: looks every row of a table up again and again and
 * checks each answer. Right is the row's old text until the row has once
 * answered the new one, and the new text from then on; anything else (a
 * failed lookup, another text, the old text again after the new one) is
 * wrong. Runs until STOPFILE exists (at most MAXSECONDS), then prints
 *
 *   lookups N wrong N new_at MS
 *
 * MS: the wall-clock time (ms since the epoch) at the end of the first
 * pass by which every row had answered its new text, 0 if none did.
 * The first wrong answers are printed on standard error.
 *
 * Usage: fleet_client TABLE STOPFILE [MAXSECONDS]
 * TABLE: one row a line, fields split by tabs: locale, identifier, two
 * arguments, old text, new text. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <kxmsgreg.h>

enum { kMaxRows = 1024, kFields = 6 };

struct Row {
    char *field[kFields]; /* locale, id, arg1, arg2, old, new */
    NSVO args;
    int isNew;
};

static long long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int readTable(const char *path, struct Row *rows) {
    FILE *f = fopen(path, "r");
    char line[4096];
    int n = 0;
    if (!f) return -1;
    while (n < kMaxRows && fgets(line, sizeof line, f)) {
        char *save = NULL, *p;
        int i = 0;
        line[strcspn(line, "\n")] = '\0';
        for (p = strtok_r(line, "\t", &save); p && i < kFields; p = strtok_r(NULL, "\t", &save))
            rows[n].field[i++] = strdup(p);
        if (i != kFields) continue;
        if (NSVOInit(&rows[n].args, 0) != 0 || !NSVOCat(&rows[n].args, rows[n].field[2]) ||
            !NSVOCat(&rows[n].args, rows[n].field[3]))
            return -1;
        rows[n].isNew = 0;
        ++n;
    }
    fclose(f);
    return n;
}

int main(int argc, char **argv) {
    static struct Row rows[kMaxRows];
    char text[2048];
    long long lookups = 0, wrong = 0, newAt = 0, deadline;
    int count, i;

    if (argc < 3) {
        fprintf(stderr, "usage: fleet_client TABLE STOPFILE [MAXSECONDS]\n");
        return 2;
    }
    count = readTable(argv[1], rows);
    if (count <= 0) {
        fprintf(stderr, "fleet_client: no rows in %s\n", argv[1]);
        return 2;
    }
    deadline = nowMs() + 1000LL * (argc > 3 ? atoi(argv[3]) : 600);
    while (access(argv[2], F_OK) != 0 && nowMs() < deadline) {
        int allNew = 1;
        for (i = 0; i < count; ++i) {
            struct Row *r = &rows[i];
            int32_t status;
            const char *why = NULL;
            text[0] = '\0';
            status = MsgRegGetMessageByMsgID(r->field[1], r->field[0], r->args.buffer, text, sizeof text);
            ++lookups;
            if (status != MR_OK)
                why = "failed";
            else if (strcmp(text, r->field[5]) == 0)
                r->isNew = 1;
            else if (strcmp(text, r->field[4]) != 0)
                why = "another text";
            else if (r->isNew)
                why = "the old text after the new one";
            if (!r->isNew) allNew = 0;
            if (why && ++wrong <= 5)
                fprintf(stderr, "fleet_client: wrong answer (%s): %s %s: status %d, \"%s\"\n", why, r->field[0],
                        r->field[1], (int)status, text);
        }
        if (allNew && !newAt) newAt = nowMs();
    }
    printf("lookups %lld wrong %lld new_at %lld\n", lookups, wrong, newAt);
    return 0;
}
