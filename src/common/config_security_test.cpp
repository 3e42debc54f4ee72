/*
 * Checks key choice, key derivation, base64 decoding and decryption, on good containers and on
 * damaged ones. The fixture gives each test a folder of its own and an environment without
 * FRONT_SHELL_KEY. Its make_container writes the plain text there, runs a shell pipeline and
 * returns the base64 text, which the tests decrypt as it is or after damaging it. The commands
 * openssl and xxd have to be on the path.
 */
#include "common/config_security.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace norvane {
namespace {

namespace fs = std::filesystem;

// Containers are made by the openssl command, independently of the code under test.
class ConfigSecurityTest : public ::testing::Test {
  protected:
    // A key left in the environment would outrank the key files the tests write, so it goes first;
    // this also drops what an earlier test set. std::rand without a seed repeats its sequence in
    // every run, so the process id is what keeps parallel runs apart.
    void SetUp() override {
        unsetenv("FRONT_SHELL_KEY");
        dir = fs::temp_directory_path() /
              ("cfgsec-" + std::to_string(getpid()) + "-" + std::to_string(std::rand()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string hex(const std::array<uint8_t, 16>& b) {
        std::string s;
        char buf[3];
        for (auto c : b) {
            std::snprintf(buf, sizeof buf, "%02x", c);
            s += buf;
        }
        return s;
    }

    // Returns what the command writes to standard output. A failed start gives an empty text, and
    // a non-zero exit status is recorded as a test failure without stopping the test.
    static std::string run(const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << cmd;
        return out;
    }

    // base64(IV || AES-128-CBC(key, IV, PKCS7(plain))), wrapped every 64 characters as openssl writes it.
    std::string make_container(const std::string& plain, const std::string& key_hex,
                               const std::string& iv_hex = "000102030405060708090a0b0c0d0e0f",
                               const std::string& extra = "") {
        fs::path in = dir / "plain.txt";
        // The temporary stream closes at the end of the statement, so the text is written out
        // before the command reads it.
        std::ofstream(in, std::ios::binary) << plain;
        // The braces join the IV's bytes and the ciphertext into one stream, so base64 runs over
        // both together.
        std::string cmd = "{ printf '%s' '" + iv_hex + "' | xxd -r -p; openssl enc -aes-128-cbc -K " +
                          key_hex + " -iv " + iv_hex + " " + extra + " -in '" + in.string() +
                          "'; } | openssl base64";
        return run(cmd);
    }

    // Uses the code's own derivation; KeyDerivation and the spelled-out key in the test of long
    // and short keys check that part by itself.
    static std::string key_hex_of(const std::string& text) { return hex(ConfigSecurity::derive_key(text)); }

    fs::path dir;
};

TEST_F(ConfigSecurityTest, DecryptsAContainerMadeByOpenssl) {
    std::string yaml = "ui:\n  theme: 默认\ntrade:\n  position_mode: amount\n";
    std::string container = make_container(yaml, key_hex_of("s3cret"));
    // The first break must not be the last character. Here 51 bytes of YAML pad to 64, the IV
    // makes 80, and their 108 base64 characters take two lines.
    ASSERT_NE(container.find('\n'), container.size() - 1) << "expected a line-broken base64 text";
    ConfigSecurity sec(std::string("s3cret"));
    EXPECT_EQ(sec.decrypt(container), yaml);
    fs::path file = dir / "config.yaml.enc";
    std::ofstream(file) << container;
    EXPECT_EQ(sec.decrypt_file(file), yaml);
}

TEST_F(ConfigSecurityTest, KeyDerivation) {
    EXPECT_EQ(hex(ConfigSecurity::derive_key("abc")), "61626300000000000000000000000000");
    EXPECT_EQ(hex(ConfigSecurity::derive_key("")), std::string(32, '0'));
    EXPECT_EQ(ConfigSecurity::derive_key("0123456789abcdefEXTRA"),
              ConfigSecurity::derive_key("0123456789abcdef"));
    // Bytes, not characters: "密" is three bytes, so five of them and a bit fill the key.
    EXPECT_EQ(ConfigSecurity::derive_key("密密密密密密x"), ConfigSecurity::derive_key("密密密密密\xe5"));
}

TEST_F(ConfigSecurityTest, LongAndShortKeysDecryptIndependentContainers) {
    const std::string long_key = "a-key-text-longer-than-sixteen-bytes";
    std::string c1 = make_container("x: 1\n", key_hex_of(long_key));
    EXPECT_EQ(ConfigSecurity(long_key).decrypt(c1), "x: 1\n");
    EXPECT_EQ(ConfigSecurity(long_key.substr(0, 16)).decrypt(c1), "x: 1\n");
    std::string c2 = make_container("y: 2\n", "6b657900000000000000000000000000");  // "key" zero-padded
    EXPECT_EQ(ConfigSecurity(std::string("key")).decrypt(c2), "y: 2\n");
}

TEST_F(ConfigSecurityTest, KeyChoiceOrder) {
    std::string c = make_container("from: env\n", key_hex_of("envkey"));
    fs::path key_file = dir / "config.key";
    std::ofstream(key_file) << "filekey\n";
    // The file holds a different key, so reading from the wrong source gives a key that does not
    // open `c`.
    setenv("FRONT_SHELL_KEY", "envkey", 1);
    EXPECT_EQ(ConfigSecurity(std::nullopt, key_file).decrypt(c), "from: env\n");
    // An empty constructor key does not count; the environment still wins over the file.
    EXPECT_EQ(ConfigSecurity(std::string(), key_file).decrypt(c), "from: env\n");
    unsetenv("FRONT_SHELL_KEY");
    std::string cf = make_container("from: file\n", key_hex_of("filekey"));
    EXPECT_EQ(ConfigSecurity(std::nullopt, key_file).decrypt(cf), "from: file\n");
}

TEST_F(ConfigSecurityTest, EmptyEnvironmentKeyIsSixteenZeroBytesAndSkipsTheFile) {
    fs::path key_file = dir / "config.key";
    std::ofstream(key_file) << "filekey";
    setenv("FRONT_SHELL_KEY", "", 1);
    ConfigSecurity sec(std::nullopt, key_file);
    EXPECT_EQ(sec.key(), ConfigSecurity::derive_key(""));
    std::string c = make_container("z: 0\n", std::string(32, '0'));
    EXPECT_EQ(sec.decrypt(c), "z: 0\n");
}

TEST_F(ConfigSecurityTest, NoKeyAvailableFailsConstruction) {
    try {
        ConfigSecurity sec(std::nullopt, dir / "absent.key");
        FAIL();
    } catch (const ConfigSecurityError& e) {
        EXPECT_NE(std::string(e.what()).find("FRONT_SHELL_KEY"), std::string::npos);
    }
}

// The single block is sixteen bytes of value 16; taking 16 off a length of 16 leaves the empty
// string.
TEST_F(ConfigSecurityTest, EmptyPlaintextIsOneFullPaddingBlock) {
    std::string c = make_container("", key_hex_of("k"));
    EXPECT_EQ(ConfigSecurity(std::string("k")).decrypt(c), "");
}

TEST_F(ConfigSecurityTest, DamagedContainersFail) {
    const std::string key = key_hex_of("k");
    ConfigSecurity sec(std::string("k"));
    std::string good = make_container("some: yaml\nmore: text here\n", key);
    // Wrong key: bad padding (the plain text is long enough that a lucky padding is near impossible
    // and would then fail as UTF-8 at worst).
    EXPECT_THROW(ConfigSecurity(std::string("other")).decrypt(good), ConfigSecurityError);
    // 16 bytes: an IV and no ciphertext.
    std::string iv_only = run("printf '%s' 000102030405060708090a0b0c0d0e0f | xxd -r -p | openssl base64");
    EXPECT_THROW(sec.decrypt(iv_only), ConfigSecurityError);
    // Fewer than 16 bytes.
    EXPECT_THROW(sec.decrypt("AAECAwQ="), ConfigSecurityError);
    // Ciphertext not a whole number of blocks.
    std::string raw =
        run("{ printf '%s' 000102030405060708090a0b0c0d0e0f00112233 | xxd -r -p; } | openssl base64");
    EXPECT_THROW(sec.decrypt(raw), ConfigSecurityError);
    // Base64 with a wrong number of characters, and with misplaced padding.
    std::string cut = good;
    // Without the breaks the cut below takes a base64 character; otherwise it would take the final
    // line break, which the decoder skips anyway.
    cut.erase(std::remove(cut.begin(), cut.end(), '\n'), cut.end());
    EXPECT_THROW(sec.decrypt(cut.substr(0, cut.size() - 1)), ConfigSecurityError);
    EXPECT_THROW(sec.decrypt("AA=A" + cut), ConfigSecurityError);
    // Without padding, as openssl -nopad leaves a bad PKCS7 tail.
    std::string nopad =
        make_container(std::string(16, 'x'), key, "000102030405060708090a0b0c0d0e0f", "-nopad");
    // The last byte is "x", 120, which is over the limit of 16 for padding.
    EXPECT_THROW(sec.decrypt(nopad), ConfigSecurityError);
    // Plaintext that is not UTF-8.
    std::string latin = make_container("caf\xe9\n", key);
    // The padding is right here, so the UTF-8 check is what refuses it: \xe9 opens a three-byte
    // sequence and a line break follows.
    EXPECT_THROW(sec.decrypt(latin), ConfigSecurityError);
}

TEST_F(ConfigSecurityTest, Base64SkipsCharactersOutsideTheAlphabet) {
    EXPECT_EQ(ConfigSecurity::base64_decode("aGVs\r\nbG8g d29y\tbGQ="), "hello world");
    EXPECT_EQ(ConfigSecurity::base64_decode("YQ=="), "a");
    EXPECT_THROW(ConfigSecurity::base64_decode("YQ="), ConfigSecurityError);
    // "Y===" is a whole quad, but its one character carries just 6 bits, less than a byte; padding
    // before the third place is refused.
    EXPECT_THROW(ConfigSecurity::base64_decode("Y==="), ConfigSecurityError);
}

TEST_F(ConfigSecurityTest, FileErrors) {
    ConfigSecurity sec(std::string("k"));
    EXPECT_THROW(sec.decrypt_file(dir / "missing.enc"), ConfigSecurityError);
    fs::path bad = dir / "bad.enc";
    // Both bytes lie outside the base64 alphabet, so the file is refused for its encoding before
    // the decoder could skip them.
    std::ofstream(bad, std::ios::binary) << "\xff\xfe";
    EXPECT_THROW(sec.decrypt_file(bad), ConfigSecurityError);
}

// Compares key() itself, as a stray line break would otherwise show up just as a failed
// decryption.
TEST_F(ConfigSecurityTest, KeyFileTrailingLineBreakIsNotPartOfTheKey) {
    for (const char* content : {"filekey", "filekey\n", "filekey\r\n"}) {
        fs::path key_file = dir / "k.key";
        std::ofstream(key_file, std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(ConfigSecurity(std::nullopt, key_file).key(), ConfigSecurity::derive_key("filekey"))
            << content;
    }
}

}  // namespace
}  // namespace norvane
