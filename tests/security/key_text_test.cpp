#include "security/key_text.h"

#include "security/byte_block.h"
#include "security/rsa_exception.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

TEST(DecodeKeyText, DecodesGroupsPaddingAndLineBreaks)
{
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"TWFu", "Man"},
        {"TW\r\nFu", "Man"},
        {" T W\tF u \n", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWFuTWFu\r\nTWE=\r\n", "ManManMa"},
        {"AAECAwQF", std::string("\0\1\2\3\4\5", 6)},
        {"", ""},
        {"\r\n", ""},
        // Pasted PEM: the armour lines are skipped.
        {"-----BEGIN CERTIFICATE-----\r\nTWFu\r\nTWE=\r\n-----END CERTIFICATE-----\r\n", "ManMa"},
        {"  -----BEGIN PRIVATE KEY-----\nTWFu\n-----END PRIVATE KEY-----", "Man"},
        {"-----BEGIN X-----", ""},
    };
    for (const auto& c : cases) {
        CByteBlock block("previous", 8);
        DecodeKeyText(c.text, &block);
        EXPECT_EQ(block.GetLength(), static_cast<int>(c.bytes.size())) << c.text;
        EXPECT_EQ(std::string(block.GetData() ? block.GetData() : "", static_cast<std::size_t>(block.GetLength())), c.bytes)
            << c.text;
        if (c.bytes.empty()) {
            EXPECT_EQ(block.GetData(), nullptr) << "an empty block holds no data";
        }
    }
    CByteBlock block("previous", 8);
    DecodeKeyText(nullptr, &block);
    EXPECT_TRUE(block.IsEmpty());
}

TEST(DecodeKeyText, BadTextsThrowTheToolkitCode)
{
    const struct {
        const char* text;
        int code;
    } cases[] = {
        {"TW*u", 524},    {"TW=u", 524},     {"T===", 524}, {"=AAA", 524}, {"TQ==TWFu", 524},
        {"TWE=TQ==", 524}, {"TWFuT", 525},   {"TWF", 525},  {"TQ=", 525},  {"TWFu\r\nTW", 525},
        {"-----BEGIN X-----\nTW-u\n", 524}, {"TWFu\n----\n", 524},
    };
    for (const auto& c : cases) {
        CByteBlock block("previous", 8);
        try {
            DecodeKeyText(c.text, &block);
            ADD_FAILURE() << c.text << " must be refused";
        } catch (const CRSAException& e) {
            EXPECT_EQ(e.GetCode(), c.code) << c.text;
        }
        EXPECT_TRUE(block.IsEmpty()) << c.text;
    }
}

namespace {

// Encodes bytes with the openssl command (64-character lines); empty when it fails.
std::string OpenSSLBase64(const std::string& bytes)
{
    char in[] = "/tmp/velmora-keytext-XXXXXX";
    int handle = mkstemp(in);
    if (handle < 0)
        return {};
    bool written = write(handle, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(handle);
    std::string text;
    if (written) {
        std::string command = "openssl base64 -in " + std::string(in) + " 2>/dev/null";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[4096];
            std::size_t got;
            while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
                text.append(chunk, got);
            if (pclose(pipe) != 0)
                text.clear();
        }
    }
    unlink(in);
    return text;
}

} // namespace

TEST(DecodeKeyText, RoundTripsWhatOpenSSLEncodes)
{
    if (OpenSSLBase64("probe").empty())
        GTEST_SKIP() << "the openssl command is not installed";
    std::mt19937 random(1234);
    for (std::size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 1000u, 4099u}) {
        std::string bytes(size, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random());
        std::string text = OpenSSLBase64(bytes);
        ASSERT_FALSE(text.empty());
        // Stored texts use CR LF line ends; both must decode alike.
        std::string crlf;
        for (char c : text)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        for (const std::string& form : {text, crlf}) {
            CByteBlock block;
            DecodeKeyText(form.c_str(), &block);
            ASSERT_EQ(block.GetLength(), static_cast<int>(size));
            EXPECT_TRUE(std::string(block.GetData(), size) == bytes) << size;
        }
    }
}
