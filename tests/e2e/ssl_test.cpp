// The secure port end to end: a key and certificate made by openssl and
// stored as key texts, an HTTP server with UseSSL, and SSL 2.0 clients that
// nobody here had to trust: our own over python3-cryptography
// (tests/e2e/sslv2_client.py) and scapy's. Every malformed case must end
// its connection with its code in the server log while the server goes on
// serving.

#include "e2e_server.h"
#include "raw_client.h"
#include "test_ca.h"

#include "eventually.h"
#include "framework/server_log.h"
#include "security/byte_block.h"
#include "security/certificate_request.h"
#include "security/key_text.h"
#include "security/name_object.h"
#include "security/random_object.h"
#include "security/ssl_server_layer.h"

#include <cstdlib>

using namespace e2e;

namespace {

const char kPython[] = "/usr/bin/python3";
const char kOpenSSL[] = "/usr/bin/openssl";

// What page.htm expands to.
const char kPage[] = "Hello World and again! 2|T";

std::string ClientScript() { return std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/sslv2_client.py"; }

// The value of "field": ... in the client's one-line JSON (a string, a
// number or a list, as written).
std::string Field(const std::string& json, const std::string& field, std::size_t from = 0)
{
    std::size_t at = json.find("\"" + field + "\": ", from);
    if (at == std::string::npos)
        return "";
    at += field.size() + 4;
    std::size_t end = json[at] == '"' ? json.find('"', at + 1) + 1 : json.find_first_of(",}", at);
    if (json[at] == '[')
        end = json.find(']', at) + 1;
    std::string value = json.substr(at, end - at);
    if (!value.empty() && value.front() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

class SSLTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        if (IsSkipped())
            return;
        if (!HaveTool(kOpenSSL))
            GTEST_SKIP() << "openssl is not installed";
        if (RunProgram({kPython, "-c", "import cryptography"}, m_dir / "probe.out").exitCode != 0)
            GTEST_SKIP() << "python3-cryptography is not installed";
        // The export cipher's toolkit takes keys up to 1024 bits.
        RunResult made = RunProgram({kOpenSSL, "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                                     m_dir / "key.pem", "-out", m_dir / "cert.pem", "-days", "1", "-subj",
                                     "/CN=127.0.0.1"},
                                    m_dir / "openssl.out");
        ASSERT_EQ(made.exitCode, 0);
        ::setenv("VELMORA_HOME", m_dir.Path().c_str(), 1);
        ASSERT_TRUE(OpenServerLog());
        InstallSSLLayer();
        m_file.clear();
        for (int i = 0; i < 100000; ++i)
            m_file.push_back(static_cast<char>('a' + i * 7 % 26));
        WriteFile(m_root + "/index.txt", m_file);
        WriteFile(m_root + "/page.htm", "%expand%%define(greet,'Hello %who% and %arg(1)! %num-args%,who)"
                                        "%greet(World,again)|%defined(greet)");
    }
    void TearDown() override
    {
        E2ETest::TearDown();
        CloseServerLog();
        ::unsetenv("VELMORA_HOME");
    }

    // A server with its plain port and a secure port, the key and the
    // certificate stored as the PEM texts openssl wrote.
    void AddSecureServer(std::uint16_t port, std::uint16_t sslPort)
    {
        platform::RegistryKey key = Key(AddServer(port));
        key.SetDword("UseSSL", 1);
        key.SetDword("SSLPort", sslPort);
        key.SetString("PrivKey", ReadFile(m_dir / "key.pem"));
        key.SetString("SignedCert", ReadFile(m_dir / "cert.pem"));
    }

    std::string Client(std::vector<std::string> args)
    {
        args.insert(args.begin(), {kPython, ClientScript()});
        return RunProgram(args, m_dir / "client.out").output;
    }
    std::string ServerLog() { return ReadFile(m_dir / "log/Velmora.log"); }
    std::string Md5(const std::string& bytes)
    {
        WriteFile(m_dir / "md5.in", bytes);
        return RunProgram({"md5sum", m_dir / "md5.in"}, m_dir / "md5.out").output.substr(0, 32);
    }

    std::string m_file;
};

TEST_F(SSLTest, FetchesAFileAndAPageThenResumesTheSession)
{
    const std::uint16_t port = FreePort(), sslPort = FreePort();
    AddSecureServer(port, sslPort);
    StartServers();
    const std::string session = m_dir / "session.json";
    std::string out = Client({std::to_string(sslPort), "fetch", "/index.txt", "/page.htm", "/index.txt", "--session",
                              session});
    ASSERT_EQ(Field(out, "error"), "") << out;
    // Each fetch is its own connection: the first a full handshake, the
    // next two resumed from the session cache.
    std::size_t at = 0;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"false", Md5(m_file)}, {"true", Md5(kPage)}, {"true", Md5(m_file)}};
    for (const auto& [resumed, md5] : expected) {
        at = out.find("\"path\"", at + 1);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(Field(out, "status", at), "HTTP/1.0 200 OK") << out;
        EXPECT_EQ(Field(out, "resumed", at), resumed) << out;
        EXPECT_EQ(Field(out, "md5", at), md5) << out;
    }
    // A second run resumes the saved session at once.
    const int counter = std::atoi(Field(out, "session_counter").c_str());
    out = Client({std::to_string(sslPort), "fetch", "/index.txt", "--session", session});
    EXPECT_EQ(Field(out, "resumed"), "true") << out;
    EXPECT_EQ(std::atoi(Field(out, "session_counter").c_str()), counter) << out;
    // A new session's id opens with the next value of the process's counter.
    out = Client({std::to_string(sslPort), "fetch", "/index.txt"});
    EXPECT_EQ(Field(out, "resumed"), "false") << out;
    EXPECT_GT(std::atoi(Field(out, "session_counter").c_str()), counter) << out;
    // The plain port still speaks plain HTTP.
    EXPECT_EQ(Curl({URL(port, "/page.htm")}).output, kPage);
}

TEST_F(SSLTest, RecordsOfOneByteCarryARequest)
{
    const std::uint16_t port = FreePort(), sslPort = FreePort();
    AddSecureServer(port, sslPort);
    StartServers();
    std::string out = Client({std::to_string(sslPort), "fetch-one-byte-records", "/index.txt"});
    EXPECT_EQ(Field(out, "md5"), Md5(m_file)) << out;
}

TEST_F(SSLTest, ASessionIsNotResumedUnderAnotherKey)
{
    const std::uint16_t port = FreePort(), sslPort = FreePort();
    AddSecureServer(port, sslPort);
    const std::uint16_t otherPort = FreePort(), otherSSLPort = FreePort();
    AddSecureServer(otherPort, otherSSLPort);
    ASSERT_EQ(RunProgram({kOpenSSL, "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", m_dir / "key2.pem",
                          "-out", m_dir / "cert2.pem", "-days", "1", "-subj", "/CN=other"},
                         m_dir / "openssl.out")
                  .exitCode,
              0);
    platform::RegistryKey other = Key("HTTP\\Servers\\" + HTTPServerKeyName(otherPort, htonl(INADDR_LOOPBACK)));
    other.SetString("PrivKey", ReadFile(m_dir / "key2.pem"));
    other.SetString("SignedCert", ReadFile(m_dir / "cert2.pem"));
    StartServers();
    const std::string session = m_dir / "session.json";
    std::string out = Client({std::to_string(sslPort), "fetch", "/index.txt", "--session", session});
    ASSERT_EQ(Field(out, "resumed"), "false") << out;
    out = Client({std::to_string(otherSSLPort), "fetch", "/index.txt", "--session", session});
    EXPECT_EQ(Field(out, "resumed"), "false") << "resumed under a key that never saw the session: " << out;
    EXPECT_EQ(Field(out, "md5"), Md5(m_file)) << out;
}

// What the SSL page keeps of a generation: the request's lines with CR LF,
// and the two keys.
struct Generated {
    std::string certReq;
    std::string publicKey, privateKey;
};

int GeneratedLine(const char* line, void* data)
{
    static_cast<Generated*>(data)->certReq += std::string(line) + "\r\n";
    return 0;
}

int GeneratedKeys(const unsigned char* pub, unsigned int pubLength, const unsigned char* priv,
                  unsigned int privLength, void* data)
{
    auto* g = static_cast<Generated*>(data);
    g->publicKey.assign(reinterpret_cast<const char*>(pub), pubLength);
    g->privateKey.assign(reinterpret_cast<const char*>(priv), privLength);
    return 0;
}

// Base64 in 64-character lines, as the stored key texts are written.
std::string KeyText(const std::string& der)
{
    Generated lines;
    TextStreamCallbacks callbacks{nullptr, GeneratedLine, nullptr, nullptr, nullptr, &lines};
    Base64TextStream stream;
    InitBase64TextStream(&stream, &callbacks);
    EXPECT_EQ(stream.write(reinterpret_cast<const unsigned char*>(der.data()), static_cast<unsigned int>(der.size()),
                           stream.context),
              0);
    EXPECT_EQ(FlushBase64TextStream(&stream), 0);
    CloseBase64TextStream(&stream);
    return lines.certReq;
}

// The SSL page's generation, end to end: our key pair and request, a
// certificate an openssl CA signs for that request, and the secure port
// serving under it with our private key.
TEST_F(SSLTest, AGeneratedRequestSignedByACAServesTheSecurePort)
{
    ToolkitHandle* random = nullptr;
    ToolkitHandle* name = nullptr;
    ASSERT_EQ(CreateRandomObject(&random), 0);
    ASSERT_EQ(SeedRandomObjectFromSystem(random, nullptr), 0);
    ASSERT_EQ(CreateNameObject(&name), 0);
    const std::string country = "US", organization = "Velmora & Co", commonName = "127.0.0.1";
    ASSERT_EQ(SetNameObjectFromText(nullptr, name, kOidCountryName, 3, 19,
                                    reinterpret_cast<const unsigned char*>(country.data()), 2, 1, nullptr),
              0);
    ASSERT_EQ(SetNameObjectFromText(nullptr, name, kOidOrganizationName, 3, 20,
                                    reinterpret_cast<const unsigned char*>(organization.data()),
                                    static_cast<unsigned int>(organization.size()), 1, nullptr),
              0);
    ASSERT_EQ(SetNameObjectFromText(nullptr, name, kOidCommonName, 3, 19,
                                    reinterpret_cast<const unsigned char*>(commonName.data()),
                                    static_cast<unsigned int>(commonName.size()), 1, nullptr),
              0);
    Generated generated;
    TextStreamCallbacks callbacks{nullptr, GeneratedLine, nullptr, nullptr, nullptr, &generated};
    Base64TextStream stream;
    InitBase64TextStream(&stream, &callbacks);
    KeyOutputCallback keys{GeneratedKeys, &generated};
    ASSERT_EQ(GenerateCertificateRequest(&stream, nullptr, nullptr, name, 0, kSignatureMD5WithRSA, 1024, 0, nullptr,
                                         nullptr, 0, 0, random, &keys, nullptr, nullptr),
              0);
    ASSERT_EQ(FlushBase64TextStream(&stream), 0);
    CloseBase64TextStream(&stream);
    DestroyNameObject(&name);
    DestroyRandomObject(&random);

    // The request as the stored text codec reads it back.
    CByteBlock request;
    DecodeKeyText(generated.certReq.c_str(), &request);
    WriteFile(m_dir / "req.der", std::string(request.GetData(), request.GetLength()));
    std::vector<std::vector<std::string>> steps = SignRequestSteps(kOpenSSL, m_dir.Path());
    steps.push_back({kOpenSSL, "verify", "-CAfile", m_dir / "ca.pem", m_dir / "signed.pem"});
    for (const auto& step : steps) {
        RunResult run = RunProgram(step, m_dir / "step.out");
        ASSERT_EQ(run.exitCode, 0) << step[1] << ": " << run.output;
    }
    EXPECT_NE(RunProgram({kOpenSSL, "x509", "-in", m_dir / "signed.pem", "-noout", "-subject"}, m_dir / "subject.out")
                  .output.find("O = Velmora & Co"),
              std::string::npos);

    const std::uint16_t port = FreePort(), sslPort = FreePort();
    AddSecureServer(port, sslPort);
    platform::RegistryKey server = Key("HTTP\\Servers\\" + HTTPServerKeyName(port, htonl(INADDR_LOOPBACK)));
    server.SetString("PrivKey", KeyText(generated.privateKey));
    server.SetString("SignedCert", ReadFile(m_dir / "signed.pem"));
    StartServers();
    std::string out = Client({std::to_string(sslPort), "fetch", "/index.txt"});
    ASSERT_EQ(Field(out, "error"), "") << out;
    EXPECT_EQ(Field(out, "status"), "HTTP/1.0 200 OK") << out;
    EXPECT_EQ(Field(out, "md5"), Md5(m_file)) << out;
}

// A peer nobody here wrote: scapy's SSL 2.0 client automaton, offering
// triple DES and the export RC4 kind, takes the one the server accepts and
// sends a request through its own record layer. As shipped it sends the
// export kind's master key with no clear part, which the server refuses.
TEST_F(SSLTest, ScapysClientCompletesAHandshakeAndARequest)
{
    if (RunProgram({kPython, "-c", "import scapy.layers.tls.automaton_cli"}, m_dir / "probe.out").exitCode != 0)
        GTEST_SKIP() << "python3-scapy is not installed";
    const std::uint16_t port = FreePort(), sslPort = FreePort();
    AddSecureServer(port, sslPort);
    WriteFile(m_root + "/small.txt", "small and secure");
    StartServers();
    auto scapy = [&](const std::string& how) {
        return RunProgram({"timeout", "60", kPython, std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/scapy_sslv2_client.py",
                           std::to_string(sslPort), "/small.txt", how},
                          m_dir / "scapy.out")
            .output;
    };
    std::string out = scapy("as-shipped");
    EXPECT_EQ(out.find("SSLv2 handshake completed!"), std::string::npos) << out;
    EXPECT_TRUE(Eventually([&] { return ServerLog().find("socket error 20003 (bad master key).") != std::string::npos; }))
        << ServerLog();

    out = scapy("export-split");
    EXPECT_NE(out.find("SSLv2 handshake completed!"), std::string::npos) << out;
    EXPECT_NE(out.find("> Received: b'HTTP/1.0 200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find("small and secure"), std::string::npos) << out;
}

struct MalformedCase {
    const char* name;
    int code; // in the server log; 0: the exchange succeeds
};

TEST_F(SSLTest, MalformedInputEndsTheConnectionWithItsCode)
{
    const std::uint16_t port = FreePort(), sslPort = FreePort();
    AddSecureServer(port, sslPort);
    StartServers();
    const MalformedCase cases[] = {
        {"clear-10-secret-6", 20003},    {"oversized-clear-key", 20003}, {"clear-11-secret-6", 20009},
        {"bad-padding", 20009},          {"escape-bit", 20006},          {"bad-mac", 20009},
        {"wrong-sequence", 20009},       {"truncated-record", 20008},    {"largest-clear-record", 0},
        {"largest-protected-record", 0}, {"challenge-0", 20000},         {"challenge-15", 20000},
        {"challenge-16", 0},             {"challenge-32", 0},            {"challenge-33", 20000},
        {"challenge-1000", 20000},       {"encrypted-key-short", 20003}, {"encrypted-key-long", 20003},
        {"tls-hello-in-v2-record", 20000}, {"dual-hello-in-v2-record", 0},
    };
    auto count = [this](const std::string& line) {
        std::string log = ServerLog();
        std::size_t n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++n;
        return n;
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = "refused: socket error " + std::to_string(c.code) + " (";
        const std::size_t before = count(line);
        std::string out = Client({std::to_string(sslPort), c.name});
        EXPECT_EQ(Field(out, "error"), "") << out;
        if (c.code != 0) {
            EXPECT_EQ(Field(out, "closed"), "true") << out;
            // Nothing follows the client's bad message: no SERVER-HELLO for
            // a bad challenge, no SERVER-VERIFY for a bad key.
            EXPECT_EQ(Field(out, "received"), "0") << out;
            EXPECT_TRUE(Eventually([&] { return count(line) > before; }, 5000)) << ServerLog();
        } else {
            EXPECT_EQ(Field(out, "status"), "HTTP/1.0 200 OK") << out;
            EXPECT_EQ(Field(out, "md5"), Md5(m_file)) << out;
        }
        // The server still serves a well-behaved client.
        std::string good = Client({std::to_string(sslPort), "fetch", "/page.htm"});
        EXPECT_EQ(Field(good, "md5"), Md5(kPage)) << good;
    }
    // A refused handshake is the client's doing, said in one clear line.
    const std::string log = ServerLog();
    EXPECT_EQ(log.find("Unexpected raw exception"), std::string::npos) << log;
    EXPECT_NE(log.find("] SSL handshake with 127.0.0.1 refused: socket error 20000 (no SSL 2.0 client hello).\n"),
              std::string::npos)
        << log;
}

// Every current client opens with a TLS handshake record, which is no SSL
// 2.0 hello: it is logged as such, never as a record with a bad MAC.
TEST_F(SSLTest, TLSClientsAreLoggedAsSendingNoSSL2Hello)
{
    const std::uint16_t port = FreePort(), sslPort = FreePort();
    AddSecureServer(port, sslPort);
    StartServers();
    const std::string address = "127.0.0.1:" + std::to_string(sslPort);
    const std::vector<std::vector<std::string>> clients = {
        {"curl", "--silent", "--insecure", "--max-time", "20", "https://" + address + "/index.txt"},
        {"timeout", "20", "sh", "-c", std::string(kOpenSSL) + " s_client -connect " + address + " < /dev/null"},
    };
    const std::string line = "] SSL handshake with 127.0.0.1 refused: socket error 20000 (no SSL 2.0 client hello).\n";
    std::size_t seen = 0;
    for (const auto& client : clients) {
        SCOPED_TRACE(client.back());
        RunResult result = RunProgram(client, m_dir / "tls.out");
        EXPECT_NE(result.exitCode, 0) << result.output;
        EXPECT_TRUE(Eventually([&] {
            std::string log = ServerLog();
            std::size_t n = 0;
            for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
                ++n;
            return n > seen;
        }, 10000)) << ServerLog();
        ++seen;
    }
    EXPECT_EQ(ServerLog().find("socket error 20009"), std::string::npos) << ServerLog();
}

// Clients of the secure port that leave before or inside their hello take
// their descriptors and buffers with them at once, as on the plain port.
TEST_F(SSLTest, ClosedSecureConnectionsAreReleasedAtOnce)
{
    constexpr int kClients = 500;
    if (!RaiseOpenFileLimit(3 * kClients + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << 3 * kClients + 256;
    const std::uint16_t port = FreePort(), sslPort = FreePort();
    AddSecureServer(port, sslPort);
    // Far longer than the test: only the close may release them.
    Key("HTTP\\Servers\\" + HTTPServerKeyName(port, htonl(INADDR_LOOPBACK))).SetDword("ConnTimeout", 60);
    StartServers();
    ASSERT_EQ(Field(Client({std::to_string(sslPort), "fetch", "/page.htm"}), "md5"), Md5(kPage));

    const std::size_t baseline = CountProcEntries("fd");
    // Nothing, the first bytes of a CLIENT-HELLO, or all but its challenge.
    const std::string partial[] = {"", std::string("\x80\x1c\x01\x00", 4),
                                   std::string("\x80\x1c\x01\x00\x02\x00\x03\x00\x00\x00\x10\x02\x00\x80", 14)};
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        int fd = ConnectLoopback(sslPort, false);
        ASSERT_GE(fd, 0) << "client " << i;
        clients.push_back(fd);
        if (!partial[i % 3].empty()) {
            ASSERT_TRUE(SendAll(fd, partial[i % 3]));
        }
    }
    // The server takes them all in before they leave.
    Eventually([&] { return CountProcEntries("fd") >= baseline + 2 * kClients; });
    const std::size_t held = CountProcEntries("fd");
    const std::string ended = "socket error ";
    const std::string logBefore = ServerLog();
    for (int fd : clients)
        ::close(fd);
    std::size_t now = held;
    EXPECT_TRUE(Eventually([&] { return (now = CountProcEntries("fd")) <= baseline + 16; }))
        << now << " descriptors open, " << baseline << " before the clients came, " << held << " with them";
    // Each hello cut short is logged with its code (a record cut short); a
    // client that sent nothing made no handshake and leaves no line.
    auto count = [&ended](const std::string& log) {
        std::size_t n = 0;
        for (std::size_t at = log.find(ended); at != std::string::npos; at = log.find(ended, at + 1))
            ++n;
        return n;
    };
    const std::size_t cut = static_cast<std::size_t>(kClients - (kClients + 2) / 3);
    std::size_t logged = 0;
    Eventually([&] { return (logged = count(ServerLog()) - count(logBefore)) >= cut; });
    EXPECT_EQ(logged, cut);
    std::string good = Client({std::to_string(sslPort), "fetch", "/page.htm"});
    EXPECT_EQ(Field(good, "md5"), Md5(kPage)) << good;
}

TEST_F(SSLTest, BadPaddingLooksLikeGoodPaddingUntilClientFinished)
{
    const std::uint16_t port = FreePort(), sslPort = FreePort();
    AddSecureServer(port, sslPort);
    StartServers();
    std::string good = Client({std::to_string(sslPort), "good-padding"});
    std::string bad = Client({std::to_string(sslPort), "bad-padding"});
    EXPECT_EQ(Field(good, "status"), "HTTP/1.0 200 OK") << good;
    ASSERT_NE(Field(good, "records"), "") << good;
    EXPECT_EQ(Field(bad, "records"), Field(good, "records")) << bad;
    EXPECT_EQ(Field(bad, "closed"), "true") << bad;
}

} // namespace
