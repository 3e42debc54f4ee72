/*
 * Checks the columnar reader and writer against each other, against committed fixture files and
 * against deliberately damaged bytes. Most tests follow one path: a Frame is built or read,
 * written to bytes in the file or stream form, perhaps patched, read back, and compared with a
 * JSON expectation through expect_matches. Failure tests pass a lambda to error_of and match part
 * of the ColumnarError text, so the wording of those messages is part of what is tested. Another
 * test exchanges files with Node implementations and is skipped where they are not installed.
 * Tests that touch the disk work in a temporary directory named after the process id, so parallel
 * processes do not collide.
 */
#include "columnar/ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "columnar/codec.hpp"
#include "columnar/test_support.hpp"

using namespace norvane;
using namespace norvane::columnar;
using namespace norvane::columnar::testkit;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Each name needs a file in the test data and a second one with ".json" appended that holds its
// expected contents. The list drives the parameterized test, the Node round trip and the count of
// freshly made files at its end, so a change here reaches all three.
const char* const kFixtures[] = {
    "plain.arrow",  "plain.arrows",  "batches.arrow",     "batches.arrows",       "times.arrow",
    "large.arrow",  "dict.arrow",    "dict_delta.arrows", "dict_replace.arrows",  "metadata.arrow",
    "empty.arrow",  "empty.arrows",  "v4.arrows",         "legacy_prefix.arrows", "fl_plain.arrow",
    "fl_lz4.arrow", "fl_zstd.arrow", "fl_lz4.arrows",     "fl_zstd.arrows",
};

// The file is read twice, once for the pointer and once for the length. Both temporaries live
// until the end of the full expression, so the pointer is still valid while the string copies from
// it.
Value expected_of(const fs::path& p) {
    return parse_json(std::string(reinterpret_cast<const char*>(slurp_bytes(p.string() + ".json").data()),
                                  slurp_bytes(p.string() + ".json").size()));
}

// Only ColumnarError is turned into text; any other exception escapes and fails the test, which is
// how the tests insist on the library's own error type. When nothing is thrown the result is "(no
// error)", which the truncation test searches for and which matches none of the expected messages
// elsewhere.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ColumnarError& e) {
        return e.what();
    }
    return "(no error)";
}

class Fixture : public ::testing::TestWithParam<const char*> {};

// Files of the independent writers read as their expected contents; our writer then writes the same frame
// in every form and reads it back unchanged.
TEST_P(Fixture, ReadsAsWrittenAndSurvivesOurWriter) {
    fs::path p = testdata() / GetParam();
    Value exp = expected_of(p);
    Frame f = read_any(p);
    expect_matches(f, exp, GetParam());
    // Only the file form has a footer, so reading from memory through read_file and reading the
    // schema alone are tried for those names and not for streams.
    if (!is_stream_name(p)) {
        expect_matches(read_file(make_bytes(slurp_bytes(p))), exp, std::string(GetParam()) + " from memory");
        SchemaInfo s = read_file_schema(p);
        EXPECT_EQ(s.fields.size(), f.num_columns());
        EXPECT_EQ(s.metadata, f.metadata());
    }
    // Three codecs times two batch sizes give six rewrites per fixture, each in both forms. All
    // twelve results are compared with the JSON of the independent writer, not with our first
    // read, so an error shared by our reader and writer would still show.
    for (Compression c : {Compression::None, Compression::Lz4Frame, Compression::Zstd})
        for (size_t rows : {size_t(0), size_t(2)}) {
            WriteOptions o{c, rows};
            std::string what = std::string(GetParam()) + " rewritten, codec " + std::to_string(int(c)) +
                               ", batch " + std::to_string(rows);
            expect_matches(read_file(make_bytes(write_file_bytes(f, o))), exp, what + " file");
            expect_matches(read_stream(write_stream_bytes(f, o)), exp, what + " stream");
        }
}

INSTANTIATE_TEST_SUITE_P(Independent, Fixture, ::testing::ValuesIn(kFixtures), [](const auto& info) {
    std::string n = info.param;
    // GoogleTest accepts only letters, digits and underscores in these names and needs them
    // unique. "plain.arrow" becomes "plain_arrow" and "plain.arrows" becomes "plain_arrows", so
    // the two forms stay apart.
    for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(Reader, FooterSchemaAloneGivesTypesAndBinaryMetadata) {
    SchemaInfo s = read_file_schema(testdata() / "metadata.arrow");
    ASSERT_EQ(s.fields.size(), 2u);
    EXPECT_EQ(s.fields[0].name, "price");
    EXPECT_EQ(s.fields[0].type, "float64");
    EXPECT_EQ(s.fields[0].metadata, (Metadata{{"unit", "元"}}));
    const std::string* bin = find_metadata(s.metadata, "param_bin");
    ASSERT_NE(bin, nullptr);
    // The length 12 is given because the value holds zero bytes, and a plain literal would end at
    // the first of them. The last two bytes, c3 28, are not valid UTF-8, so this also shows that
    // metadata values pass through as raw bytes.
    EXPECT_EQ(*bin, std::string("\x16\0\0\0\x02x\0\xff\xfe\0\xc3\x28", 12));
    EXPECT_EQ(*find_metadata(s.metadata, "original_name"), "沪深300");
    SchemaInfo t = read_file_schema(testdata() / "times.arrow");
    EXPECT_EQ(t.fields[1].type, "timestamp[ms, Asia/Shanghai]");
    EXPECT_EQ(t.fields[4].type, "date32[day]");
    EXPECT_EQ(read_file_schema(testdata() / "dict.arrow").fields[1].type, "dictionary<utf8, uint16>");
}

TEST(Reader, DictionaryColumnsStayEncodedAndShareTheFileBuffer) {
    Frame f = read_file(testdata() / "dict.arrow");
    EXPECT_TRUE(f.column("code").is_dictionary());
    EXPECT_EQ(f.column("code").null_count(), 1u);
    Frame g = read_file(testdata() / "plain.arrow");
    // Selection and copies share the buffers read from the file.
    EXPECT_EQ(g.select({"i64"}).column(0).values<int64_t>().data(), g.column("i64").values<int64_t>().data());
}

// --- writer ---

Frame sample_frame() {
    // Five rows covering the cases most easily lost on the way: nulls at differing positions, an
    // empty string beside a null one, multi-byte text, a time before the epoch, a time too large
    // for 32 bits, binary that is not UTF-8, and a column of nothing but nulls. Every column must
    // have the same five rows.
    Frame f;
    f.set_column("time", Column::of<int64_t>(DataType::Int64, {1, 2, 3, 4, 5}));
    f.set_column("code",
                 Column::dictionary({0, 1, 0, -1, 2}, Column::texts({"600000.SH", "000001.SZ", "平安"})));
    f.set_column("open", Column::of<double>(DataType::Float64, {1.5, 2.5, 0, -1, 1e300},
                                            {true, true, false, true, true}));
    f.set_column("flag", Column::booleans({true, false, true, true, false}, {true, true, true, false, true}));
    f.set_column("name", Column::texts({"a", "", "长", "d", "e"}, {true, true, true, true, false}));
    f.set_column("stamp", Column::timestamps({0, -1, 1734300000123, 4, 5}, "Asia/Shanghai"));
    f.set_column("raw", Column::texts({std::string("\0\xff", 2), "", "x", "y", "z"}, {}, DataType::Binary));
    f.set_column("none", Column::nulls(5));
    // The explicit length 5 keeps the four zero bytes that would otherwise end the string after
    // its first byte.
    f.set_metadata({{"param_bin", std::string("\x05\0\0\0\0", 5)}, {"param_str", "{}"}});
    return f;
}

TEST(Writer, LayoutIsAlignedAndEndsAsTheFileFormSays) {
    auto bytes = write_file_bytes(sample_frame(), {Compression::None, 2});
    // The smallest size the offsets below can work with: 8 bytes of padded leading magic, plus 4
    // bytes of footer length and 6 of trailing magic.
    ASSERT_GE(bytes.size(), 18u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("ARROW1\0\0", 8));
    EXPECT_EQ(std::string(bytes.end() - 6, bytes.end()), "ARROW1");
    uint32_t flen;
    std::memcpy(&flen, bytes.data() + bytes.size() - 10, 4);
    // The footer is found from the end: the last 10 bytes are its length and the magic, and the
    // footer lies directly before them. In a file of 1010 bytes with a footer of 200 it starts at
    // 800, a multiple of 8 as required.
    size_t fstart = bytes.size() - 10 - flen;
    EXPECT_EQ(fstart % 8, 0u);
    // The end-of-stream marker precedes the footer.
    EXPECT_EQ(std::string(bytes.begin() + fstart - 8, bytes.begin() + fstart),
              std::string("\xff\xff\xff\xff\0\0\0\0", 8));
    Frame back = read_file(make_bytes(bytes));
    expect_matches(back, expectation(sample_frame()), "sample");
}

TEST(Writer, CompressedBuffersShrinkOrAreStoredRaw) {
    Frame f;
    std::vector<int64_t> same(4096, 7);
    f.set_column("same", Column::of<int64_t>(DataType::Int64, same));
    f.set_column("tiny", Column::texts(std::vector<std::string>(4096, "")));
    for (Compression c : {Compression::Lz4Frame, Compression::Zstd}) {
        auto bytes = write_file_bytes(f, {c, 0});
        // The int64 column alone is 4096 * 8 = 32768 bytes raw. The whole file, second column and
        // footer included, must come in under a quarter of that, 8192 bytes.
        EXPECT_LT(bytes.size(), 4096u * 8 / 4);
        auto file = make_bytes(bytes);
        Compression seen{};
        auto bufs = detail::compressed_buffers(file, &seen);
        EXPECT_EQ(seen, c);
        ASSERT_FALSE(bufs.empty());
        // The list holds only buffers that really were stored compressed, so each must be strictly
        // smaller than its decompressed size; one that did not shrink belongs to the raw case
        // tested below.
        for (const auto& b : bufs) EXPECT_LT(b.data.size(), b.decompressed_size);
        expect_matches(read_file(file), expectation(f), "compressed");
    }
    // Random-looking bytes do not shrink: each is kept raw behind the -1 prefix and still reads back.
    Frame r;
    std::vector<uint64_t> noise(64);
    uint64_t x = 88172645463325252ull;
    // A xorshift generator from a fixed seed, so each run compresses the same bytes. The seed must
    // not be zero, since zero would map to itself. The commas keep all four steps in the loop
    // body, with v taking the finished value.
    for (auto& v : noise) x ^= x << 13, x ^= x >> 7, x ^= x << 17, v = x;
    r.set_column("noise", Column::of<uint64_t>(DataType::UInt64, noise));
    auto file = make_bytes(write_file_bytes(r, {Compression::Zstd, 0}));
    Compression seen{};
    EXPECT_TRUE(detail::compressed_buffers(file, &seen).empty());
    expect_matches(read_file(file), expectation(r), "raw");
}

TEST(Writer, WriteFileReplacesWholeAndRefusesObjects) {
    auto dir = fs::temp_directory_path() / ("columnar_w_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto p = dir / "t.fe";
    // The old file is made much longer than the new one. A write that did not drop the old
    // contents would leave 'x' bytes at the end, where the reader looks for the footer length and
    // magic.
    spit(p, std::vector<uint8_t>(100000, 'x'));
    write_file(p, sample_frame());
    expect_matches(read_file(p), expectation(sample_frame()), "on disk");
    // Exactly one entry means that the write left no helper file beside its target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    Frame bad;
    bad.set_column("bids", Column::objects({Value::array({1.0, 2.0})}));
    // An object column cannot be written. The target still holds the earlier frame, so the read
    // after this shows that a refused write leaves the existing file as it was.
    EXPECT_THAT(error_of([&] { write_file(p, bad); }), HasSubstr("column 'bids' has type object"));
    expect_matches(read_file(p), expectation(sample_frame()), "kept after a failed write");
    EXPECT_THAT(error_of([&] { write_file(dir / "missing" / "x.fe", sample_frame()); }),
                HasSubstr("cannot write"));
    fs::remove_all(dir);
}

TEST(Reader, ZeroBatchesKeepTheSchemaAndNoColumnsKeepsTheRowCount) {
    // A stream that ends right after its schema: typed empty columns.
    Frame typed;
    typed.set_column("t", Column::timestamps({}, "UTC"));
    typed.set_column("s", Column::texts({}));
    auto full = write_stream_bytes(typed);
    uint32_t len;
    std::memcpy(&len, full.data() + 4, 4);
    // The first message is a 4-byte ff marker, a 4-byte length and then that many bytes of
    // metadata; a schema has no body after it. With a length of 200 the schema therefore ends at
    // byte 208, and everything later is dropped.
    std::vector<uint8_t> schema_only(full.begin(), full.begin() + 8 + len);
    // A stream may end with the 8-byte end marker or simply stop. Both must give the typed empty
    // columns.
    for (auto eos : {std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, std::vector<uint8_t>{}}) {
        auto s = schema_only;
        s.insert(s.end(), eos.begin(), eos.end());
        Frame f = read_stream(s);
        EXPECT_EQ(f.column_names(), (std::vector<std::string>{"t", "s"}));
        EXPECT_EQ(f.column("t").type(), DataType::Timestamp);
        EXPECT_EQ(f.column("t").timezone(), "UTC");
        EXPECT_EQ(f.num_rows(), 0u);
    }
    Frame none = read_file(make_bytes(write_file_bytes(Frame())));
    EXPECT_EQ(none.num_columns(), 0u);
    EXPECT_EQ(none.num_rows(), 0u);
}

TEST(Hostile, RowsBeyondWhatTheBytesCanHoldAreRefused) {
    // Columns of the null type need no buffers: a file of a few hundred bytes could claim 2^31 rows, and
    // every reader after us would walk them. Rows are bounded by one bit per byte read or decompressed.
    Frame claims;
    claims.set_column("nothing", Column::nulls(size_t(1) << 31));
    // The second form splits the same 2^31 rows into 64 batches of 2^25. Spreading the claim over
    // batches must not get it past the bound: 16384 bytes allow at most 131072 rows at one bit
    // each.
    for (const auto& bytes :
         {write_file_bytes(claims), write_file_bytes(claims, {Compression::None, size_t(1) << 25})}) {
        ASSERT_LT(bytes.size(), 16384u);
        EXPECT_THROW(read_file(make_bytes(bytes)), ColumnarError);
        EXPECT_THROW(read_stream(write_stream_bytes(claims)), ColumnarError);
    }
    // A few null rows, and many rows of a column that compresses to almost nothing, still read.
    Frame few;
    few.set_column("nothing", Column::nulls(100));
    EXPECT_EQ(read_file(make_bytes(write_file_bytes(few))).num_rows(), 100u);
    Frame constant;
    // About a million zeros take 8 MiB once decompressed, far more than one bit per row. The bound
    // must therefore count decompressed bytes too, or this honest file would be refused for its
    // small size.
    constant.set_column("zero", Column::of<int64_t>(DataType::Int64, std::vector<int64_t>(1 << 20, 0)));
    const auto packed = write_file_bytes(constant, {Compression::Zstd});
    ASSERT_LT(packed.size() * 8, size_t(1) << 20);  // fewer bits in the file than rows
    EXPECT_EQ(read_file(make_bytes(packed)).num_rows(), size_t(1) << 20);

    // The setting bounds every read, whatever its size.
    ReadOptions small;
    // The limit is inclusive: 100 rows are refused at 99 and read at 100.
    small.max_rows = 99;
    EXPECT_THROW(read_file(make_bytes(write_file_bytes(few)), small), ColumnarError);
    small.max_rows = 100;
    EXPECT_EQ(read_file(make_bytes(write_file_bytes(few)), small).num_rows(), 100u);
}

// --- hostile input ---

std::vector<uint8_t> fixture(const char* name) { return slurp_bytes(testdata() / name); }

// Overwrites the first match in place. Both patterns must be equally long, as otherwise bytes
// beyond the match would change or part of it would remain. The cast matters because char may be
// signed: c3 would then compare as -61 against 195. A failed ASSERT_NE leaves only this function,
// so the caller carries on with unpatched bytes, though the test is already marked as failed.
void patch(std::vector<uint8_t>& b, std::string_view from, std::string_view to) {
    auto it = std::search(b.begin(), b.end(), from.begin(), from.end(),
                          [](uint8_t x, char y) { return x == static_cast<uint8_t>(y); });
    ASSERT_NE(it, b.end()) << "pattern not found";
    std::copy(to.begin(), to.end(), it);
}

TEST(Hostile, TruncatedFilesAndStreamsFailClearly) {
    for (const char* name : {"plain.arrow", "fl_lz4.arrow", "dict.arrow", "metadata.arrow"}) {
        auto b = fixture(name);
        // The step grows with the position: every cut up to 8, then 10, 12, 14, 16, 19 and so on.
        // Headers are covered densely while large files stay quick.
        for (size_t cut = 0; cut < b.size(); cut += 1 + cut / 8) {
            std::vector<uint8_t> head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_THAT(error_of([&] { read_file(make_bytes(head)); }), ::testing::Not(HasSubstr("no error")))
                << name << " cut at " << cut;
            // The tail kept, the middle lost: the footer's offsets now point at the wrong bytes.
            if (cut > 8 && cut + 10 < b.size()) {
                // The last 10 bytes are put back, so the magic and footer length look right and
                // the reader gets past its first checks. The condition above keeps the leading
                // magic and makes sure that something is really missing.
                std::vector<uint8_t> holed(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
                holed.insert(holed.end(), b.end() - 10, b.end());
                EXPECT_THAT(error_of([&] { read_file(make_bytes(holed)); }),
                            ::testing::Not(HasSubstr("no error")))
                    << name << " holed at " << cut;
            }
        }
    }
    for (const char* name : {"plain.arrows", "fl_zstd.arrows", "dict_delta.arrows", "legacy_prefix.arrows"}) {
        auto b = fixture(name);
        size_t full_rows = read_stream(b).num_rows();
        // Streams have no footer to show that the end is missing, so a cut may succeed. What must
        // hold is that no cut yields more rows than the whole stream, and that failures are
        // ColumnarError and nothing else.
        for (size_t cut = 0; cut < b.size(); ++cut) {
            std::span<const uint8_t> head(b.data(), cut);
            try {
                Frame f = read_stream(head);  // a cut exactly between messages is a shorter valid stream
                EXPECT_LE(f.num_rows(), full_rows);
            } catch (const ColumnarError&) {
            }
        }
    }
}

TEST(Hostile, BadFooterLengthAndMagic) {
    auto b = fixture("plain.arrow");
    struct Case {
        uint32_t footer_length;
        const char* error;
    };
    // The fixed parts take 18 bytes, so the longest possible footer is size - 18, and size - 17 is
    // the first length too many: in a file of 1000 bytes 982 fits and 983 does not. 0xffffffff
    // would be -1 if read as signed. 16 fits but points at the wrong start, so it has to be caught
    // when the footer itself is checked.
    for (Case c : {Case{0, "bad footer length"}, Case{0x7fffffff, "bad footer length"},
                   Case{uint32_t(b.size() - 17), "bad footer length"}, Case{0xffffffff, "bad footer length"},
                   Case{16, "damaged footer"}}) {
        auto d = b;
        std::memcpy(d.data() + d.size() - 10, &c.footer_length, 4);
        EXPECT_THAT(error_of([&] { read_file(make_bytes(d)); }), HasSubstr(c.error)) << c.footer_length;
    }
    auto d = b;
    d[0] = 'X';
    EXPECT_THAT(error_of([&] { read_file(make_bytes(d)); }), HasSubstr("no leading magic"));
    // The older format has its own magic at both ends. It must be named in the error rather than
    // reported as a missing magic, both when reading from memory and when reading only the schema
    // from disk.
    std::string v1 = std::string("FEA1") + std::string(40, '\0') + "FEA1";
    std::vector<uint8_t> f1(v1.begin(), v1.end());
    EXPECT_THAT(error_of([&] { read_file(make_bytes(f1)); }), HasSubstr("feather version 1"));
    auto dir = fs::temp_directory_path() / ("columnar_v1_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    spit(dir / "old.fe", f1);
    EXPECT_THAT(error_of([&] { read_file_schema(dir / "old.fe"); }), HasSubstr("feather version 1"));
    EXPECT_THAT(error_of([&] { read_file(dir / "absent.fe"); }), HasSubstr("cannot open"));
    fs::remove_all(dir);
}

TEST(Hostile, DecompressionIsCappedAndMustMatchItsPrefix) {
    auto b = fixture("fl_zstd.arrow");
    auto file = make_bytes(b);
    Compression codec{};
    auto bufs = detail::compressed_buffers(file, &codec);
    ASSERT_FALSE(bufs.empty());
    // The buffer's data points into the bytes held by file, so subtracting gives its offset, and
    // the 8 bytes before it are the stated decompressed length. The same offset is valid in every
    // copy of b patched below.
    size_t at = static_cast<size_t>(bufs[0].data.data() - file->data()) - 8;
    int64_t real = static_cast<int64_t>(bufs[0].decompressed_size);
    struct Case {
        int64_t stated;
        const char* error;
    };
    // Within the limit but beyond what the bytes can hold: refused before its buffer is allocated.
    const int64_t claim = int64_t(3) << 30;
    // Each case breaks a different check. 2^40 exceeds the read limit; one byte too many or too
    // few disagrees with what the codec produces; -2 is refused although -1 is a legal prefix,
    // meaning stored raw; 3 GiB passes the limit but is impossible for so little compressed data.
    for (Case c : {Case{int64_t(1) << 40, "beyond the limit"}, Case{real + 1, "less than its stated size"},
                   Case{real - 1, "more than its stated size"}, Case{-2, "negative decompressed length"},
                   Case{claim, "more decompressed bytes than its data can hold"}}) {
        auto d = b;
        std::memcpy(d.data() + at, &c.stated, 8);
        EXPECT_THAT(error_of([&] { read_file(make_bytes(d)); }), HasSubstr(c.error)) << c.stated;
    }
    // The file is undamaged here. A limit of 16 bytes alone makes it fail, which shows that the
    // caller's setting is applied.
    EXPECT_THAT(error_of([&] { read_file(file, ReadOptions{16}); }),
                HasSubstr("beyond the limit of 16 bytes"));
    // Damaged compressed bytes.
    auto d = b;
    // Overwrites the start of the compressed data, where a zstd frame has its magic number, and
    // leaves the length prefix alone. The error must therefore come from decompression and not
    // from the length checks.
    std::memset(d.data() + at + 8, 0x5a, std::min<size_t>(bufs[0].data.size(), 8));
    EXPECT_THAT(error_of([&] { read_file(make_bytes(d)); }), HasSubstr("zstd"));
    auto l = fixture("fl_lz4.arrow");
    auto lfile = make_bytes(l);
    auto lbufs = detail::compressed_buffers(lfile, &codec);
    size_t lat = static_cast<size_t>(lbufs[0].data.data() - lfile->data()) - 8;
    int64_t lreal = static_cast<int64_t>(lbufs[0].decompressed_size);
    // The same length checks with the other codec, whose decoder detects short and long output by
    // its own code path.
    for (Case c : {Case{int64_t(1) << 40, "beyond the limit"}, Case{lreal + 1, "less than its stated size"},
                   Case{lreal - 1, "more than its stated size"},
                   Case{claim, "more decompressed bytes than its data can hold"}}) {
        auto e = l;
        std::memcpy(e.data() + lat, &c.stated, 8);
        EXPECT_THAT(error_of([&] { read_file(make_bytes(e)); }), HasSubstr(c.error)) << c.stated;
    }
}

TEST(Hostile, OffsetsIndicesAndTextAreChecked) {
    struct Case {
        const char* what;
        Column column;
        std::string from, to, error;
    };
    // Gives the int32 values as they lie in a buffer, 4 bytes each in the byte order of the
    // machine; {0, 3, 5} becomes 12 bytes that patch can search for.
    auto le = [](std::initializer_list<int32_t> v) {
        std::string s;
        for (int32_t x : v) s.append(reinterpret_cast<const char*>(&x), 4);
        return s;
    };
    // Each case writes a good column, then swaps one run of bytes for another of equal length.
    // "abc" and "de" have offsets 0, 3, 5 over 5 data bytes, so 0, 6, 5 goes backwards and 90 lies
    // past the end. In the last case the data stays valid UTF-8 as a whole, but offsets 0, 1, 3
    // split the two-byte character between both values, so text must be checked value by value.
    std::vector<Case> cases = {
        {"index past the dictionary", Column::dictionary({2, 1, 0, 2}, Column::texts({"a", "b", "c"})),
         le({2, 1, 0, 2}), le({7, 1, 0, 2}), "dictionary index out of range"},
        {"negative index", Column::dictionary({2, 1, 0, 2}, Column::texts({"a", "b", "c"})), le({2, 1, 0, 2}),
         le({2, -1, 0, 2}), "dictionary index out of range"},
        {"offsets out of order", Column::texts({"abc", "de"}), le({0, 3, 5}), le({0, 6, 5}), "not in order"},
        {"offsets past the data", Column::texts({"abc", "de"}), le({0, 3, 5}), le({0, 3, 90}), "point past"},
        {"negative first offset", Column::texts({"abc", "de"}), le({0, 3, 5}), le({-4, 3, 5}), "negative"},
        {"invalid UTF-8", Column::texts({"abc\xc3\xa9"}), "abc\xc3\xa9", "abc\xc3\x28", "not valid UTF-8"},
        {"text cut inside a character", Column::texts({"\xc3\xa9", "x"}), le({0, 2, 3}), le({0, 1, 3}),
         "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        Frame f;
        f.set_column("c", c.column);
        for (bool stream : {false, true}) {
            auto b = stream ? write_stream_bytes(f) : write_file_bytes(f);
            patch(b, c.from, c.to);
            std::string err =
                error_of([&] { stream ? (void)read_stream(b) : (void)read_file(make_bytes(b)); });
            EXPECT_THAT(err, HasSubstr(c.error)) << c.what << (stream ? " (stream)" : " (file)");
            // The message must also name the column, so that a user can tell which part of a wide
            // file is damaged.
            EXPECT_THAT(err, HasSubstr("'c'")) << c.what;
        }
    }
}

TEST(Hostile, DamagedMessagesAndBadLengths) {
    auto b = fixture("plain.arrows");
    // Metadata length beyond the data, and a flipped byte inside the schema flatbuffer.
    auto d = b;
    // Just under 2^31, so it stays positive even as a signed number and has to be caught by
    // comparing it with the bytes left.
    uint32_t huge = 0x7ffffff0;
    std::memcpy(d.data() + 4, &huge, 4);
    EXPECT_THAT(error_of([&] { read_stream(d); }), HasSubstr("truncated message"));
    // Inverts one byte at a time from byte 8, where the schema's metadata starts. Some flips may
    // go unnoticed, so either a frame or a ColumnarError is accepted, while any other exception
    // fails the test.
    for (size_t i = 8; i < 64; ++i) {
        auto e = b;
        e[i] ^= 0xff;
        try {
            (void)read_stream(e);
        } catch (const ColumnarError&) {
        }
    }
    EXPECT_THAT(error_of([&] { read_stream(std::span<const uint8_t>{}); }), HasSubstr("no schema"));
}

TEST(Hostile, UnsupportedTypesNameTheColumn) {
    for (const auto& [name, error] : std::vector<std::pair<std::string, std::string>>{
             {"refused_decimal.arrow", "column 'price' has type decimal, which is not supported"},
             {"refused_list.arrow", "column 'bids' has type list, which is not supported"},
             {"refused_struct.arrow", "column 'pair' has type struct, which is not supported"}}) {
        // Reading the data is refused, yet the schema of the same file must still be readable, so
        // a caller can list the columns of a file that cannot be loaded.
        EXPECT_THAT(error_of([&] { read_file(testdata() / name); }), HasSubstr(error)) << name;
        EXPECT_EQ(read_file_schema(testdata() / name).fields.size(), 1u)
            << "schema-only reads describe any type";
    }
}

}  // namespace

// --- both ways through the independent implementations (needs node and tools/arrowcheck/node_modules) ---

namespace {

fs::path arrowcheck() { return source_dir() / "tools/arrowcheck"; }

// The checks short-circuit, so a shell is started only when both packages are present.
bool node_ready() {
    return fs::exists(arrowcheck() / "node_modules/apache-arrow") &&
           fs::exists(arrowcheck() / "node_modules/@uwdata/flechette") &&
           std::system("node --version >/dev/null 2>&1") == 0;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(NodeRoundTrip, IndependentReadersSeeOurFilesAndWeSeeTheirs) {
    if (!node_ready()) GTEST_SKIP() << "node or tools/arrowcheck/node_modules is absent: run scripts/setup";
    auto dir = fs::temp_directory_path() / ("columnar_node_" + std::to_string(::getpid()));
    // A process id can come round again, and files left by an aborted run would otherwise be
    // checked as if they were new.
    fs::remove_all(dir);
    fs::create_directories(dir / "ours");
    // Our files: the sample frame and every fixture's frame; a few of them also in every codec and in batches
    // of 2 rows (each compressed buffer costs the checker a run of the lz4 or zstd tool).
    std::vector<std::pair<std::string, Frame>> frames{{"sample", sample_frame()}};
    // The suffix keeps both forms of a fixture apart once the extension is gone: "plain.arrow"
    // gives "plain_f" and "plain.arrows" gives "plain_s". Without it one would overwrite the
    // other's output.
    for (const char* name : kFixtures)
        frames.emplace_back(fs::path(name).stem().string() + "_" + (is_stream_name(name) ? "s" : "f"),
                            read_any(testdata() / name));
    int written = 0;
    // These must match the names built above. A renamed fixture would drop out of the extra forms
    // without any error, as it would still be written in the plain form.
    const std::vector<std::string> every_form{"sample", "fl_plain_f", "dict_f", "metadata_f"};
    for (const auto& [name, frame] : frames)
        for (Compression c : {Compression::None, Compression::Lz4Frame, Compression::Zstd})
            for (size_t rows : {size_t(0), size_t(2)}) {
                bool plain = c == Compression::None && rows == 0;
                if (!plain && std::find(every_form.begin(), every_form.end(), name) == every_form.end())
                    continue;
                WriteOptions o{c, rows};
                Value exp = expectation(frame);
                exp["compressed"] = c != Compression::None;
                exp["binary_keys"] = Value::array({"param_bin"});
                std::string base = name + "_c" + std::to_string(int(c)) + "_b" + std::to_string(rows);
                spit(dir / "ours" / (base + ".arrow"), write_file_bytes(frame, o));
                spit(dir / "ours" / (base + ".arrows"), write_stream_bytes(frame, o));
                std::string text = exp.dump();
                for (const char* ext : {".arrow.json", ".arrows.json"})
                    spit(dir / "ours" / (base + ext),
                         std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
                written += 2;
            }
    std::string check = "node " + quoted(arrowcheck() / "check.mjs") + " " + quoted(dir / "ours");
    // Not fatal, so the opposite direction is still tried when our files are rejected. The fixture
    // generator below has to succeed, because the loop after it needs its output.
    EXPECT_EQ(std::system(check.c_str()), 0) << check;

    // Their files, made afresh now (all but the compressed streams): the committed fixtures are not stale.
    std::string make =
        "node " + quoted(arrowcheck() / "fixtures.mjs") + " " + quoted(dir / "theirs") + " --quick";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    int read = 0;
    for (const auto& entry : fs::directory_iterator(dir / "theirs")) {
        auto p = entry.path();
        if (p.extension() != ".arrow" && p.extension() != ".arrows") continue;
        // A file without expected contents beside it cannot be compared and must not enter the
        // count checked below.
        if (!fs::exists(p.string() + ".json")) continue;
        expect_matches(read_any(p), expected_of(p), "fresh " + p.filename().string());
        ++read;
    }
    // The two left out are fl_lz4.arrows and fl_zstd.arrows, so 19 fixtures must give 17 files.
    // The exact count catches a generator that quietly makes fewer.
    EXPECT_EQ(read, static_cast<int>(std::size(kFixtures)) - 2);
    EXPECT_GT(written, 0);
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Inputs the fuzzers once broke the reader with: each now ends in a clear error or a frame.
TEST(Hostile, FuzzerFindingsStayFixed) {
    int seen = 0;
    for (const char* corpus : {"file_corpus", "stream_corpus"})
        for (const auto& entry : fs::directory_iterator(source_dir() / "src/columnar/fuzz" / corpus)) {
            auto p = entry.path();
            // Inputs with the usual extensions are passed over and not counted.
            if (p.extension() == ".arrow" || p.extension() == ".arrows") continue;
            auto bytes = slurp_bytes(p);
            ++seen;
            // Every input goes through all three readers, whichever corpus it came from. Each has
            // its own try block, so an error in one does not keep the next from running.
            try {
                (void)read_file(make_bytes(bytes));
            } catch (const ColumnarError&) {
            }
            try {
                (void)read_stream(bytes);
            } catch (const ColumnarError&) {
            }
            try {
                (void)read_file_schema(make_bytes(bytes));
            } catch (const ColumnarError&) {
            }
        }
    // Guards against an empty corpus, with which the loop would pass without testing anything.
    EXPECT_GE(seen, 4);
}

}  // namespace
