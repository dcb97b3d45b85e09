// Placeholder substitution in message texts, through MRGetMessageByMsgID:
// one registry file per row, the row's text as the record's last item (so
// that a scan past the text's zero leaves the record copy at once).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxmsgreg.h"
#include "log_capture.h"
#include "query_fixture.h"
#include "regwriter.h"
#include "testutil.h"

namespace {

using Args = std::optional<std::vector<std::string>>;

std::vector<std::string> numberedArgs(int count) {
    std::vector<std::string> args;
    for (int i = 1; i <= count; ++i) args.push_back("a" + std::to_string(i));
    return args;
}

struct Row {
    const char *name;
    std::string text;
    Args args;
    std::string expected;
    uint32_t bufferSize = 128;
    uint8_t delimiter = '~';
};

const std::vector<std::string> kTwo = {"sda", "node7"};

TEST(Substitution, Table) {
    const std::vector<Row> rows = {
        // The examples of the message text documentation.
        {"two_placeholders", "Disk ~~1~ failed on ~~2~", kTwo, "Disk sda failed on node7"},
        {"number_beyond_arguments", "~~3~ of ~~2~", kTwo, "NULL of node7"},
        {"closing_delimiter_does_not_open_next", "~~2~~1~", kTwo, "node7~1~"},
        {"lone_delimiter_and_number_zero", "50~60 ~~0~", kTwo, "50~60 ~~0~"},
        // Texts that are not placeholders come out unchanged.
        {"no_arguments_copies_placeholders", "Disk ~~1~ failed on ~~2~", std::nullopt,
         "Disk ~~1~ failed on ~~2~"},
        {"number_zero", "~~0~", kTwo, "~~0~"},
        {"no_digits", "~~x~", kTwo, "~~x~"},
        {"three_delimiters", "~~~", kTwo, "~~~"},
        {"four_delimiters", "~~~~", kTwo, "~~~~"},
        {"no_closing_delimiter", "abc ~~1 end", kTwo, "abc ~~1 end"},
        {"delimiter_at_end", "end~", kTwo, "end~"},
        // How the number is read: at most three characters, as atoi does.
        {"leading_zero", "[~~01~]", kTwo, "[sda]"},
        {"leading_blank", "[~~ 2~]", kTwo, "[node7]"},
        {"plus_sign", "[~~+2~]", kTwo, "[node7]"},
        {"digits_then_letters", "[~~2x~]", kTwo, "[node7]"},
        {"four_digits_read_as_three", "[~~1234~]", numberedArgs(123), "[a123]"},
        {"negative_number", "[~~-1~]", kTwo, "[NULL]"},
        {"number_zero_then_placeholder", "~~x~~1~", kTwo, "~~xsda"},
        {"repeated_argument", "~~1~/~~1~", kTwo, "sda/sda"},
        // The argument list ends at its first empty text.
        {"empty_argument_hides_the_rest", "~~1~ ~~3~", std::vector<std::string>{"a", "", "c"},
         "a NULL"},
        {"empty_argument_list", "[~~1~]", std::vector<std::string>{}, "[NULL]"},
        {"arguments_are_not_scanned", "~~1~!", std::vector<std::string>{"~~2~", "B"}, "~~2~!"},
        {"empty_text", "", kTwo, ""},
        // The delimiter is the file's own byte, compared unsigned.
        {"other_delimiter", "a ##1# b ~~1~", kTwo, "a sda b ~~1~", 128, '#'},
        {"high_bit_delimiter", "x \xA7\xA7"
                               "2\xA7 y",
         kTwo, "x node7 y", 128, 0xA7},
        // A delimiter byte of 0 marks nothing: the text's zero is its end.
        {"zero_delimiter", "a ~~1~ b", kTwo, "a ~~1~ b", 128, 0},
        {"zero_delimiter_without_arguments", "a ~~1~ b", std::nullopt, "a ~~1~ b", 128, 0},
        // Bounded copies: a piece that does not fit empties the buffer, and
        // the pieces after it are appended to the emptied buffer.
        {"fits_exactly", "Disk ~~1~", kTwo, "Disk sda", 9},
        {"last_piece_one_byte_too_many", "Disk ~~1~", kTwo, "", 8},
        {"argument_too_long_then_tail", "~~1~ ok", std::vector<std::string>{"0123456789AB"}, " ok",
         8},
        {"head_too_long_then_argument", "0123456789 ~~1~", std::vector<std::string>{"ab"}, "ab",
         8},
        {"lone_delimiter_piece_too_long", "0123456789~ab", kTwo, "ab", 8},
        {"no_arguments_too_long", "0123456789", std::nullopt, "", 8},
        {"size_one", "Disk ~~1~", kTwo, "", 1},
        {"size_zero_writes_nothing", "Disk ~~1~", kTwo, "", 0},
        {"size_zero_without_arguments", "Disk", std::nullopt, "", 0},
    };

    qtest::Served served;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        qtest::Registry reg;
        reg.messages.delimiter = row.delimiter;
        reg.messages.records.push_back(
            qtest::message(row.name, {qtest::text(1, row.name), qtest::text(3, row.text)}));
        served.serve(qtest::Source::File, "en", reg);

        std::string args;
        if (row.args) args = kxtest::argList(*row.args);
        qtest::Canaried buffer(row.bufferSize);
        const int32_t status = MRGetMessageByMsgID(row.name, "en", row.args ? args.c_str() : nullptr,
                                                   buffer.data(), row.bufferSize);
        EXPECT_EQ(status, MR_OK);
        EXPECT_EQ(buffer.text(), row.expected);
        EXPECT_TRUE(buffer.canaryIntact()) << "written beyond " << row.bufferSize << " bytes";
    }
}

}  // namespace
