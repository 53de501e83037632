// Secure connections: CPace against the draft's ristretto255 test vectors, the frame codec,
// this user's identity and the known peers, then two controls that pair, resume, refuse and
// talk over TLS, and a man in the middle who fails.

#include "controlfixtures.h"
#include "cpace.h"
#include "filedigest.h"
#include "framecodec.h"
#include "guessbudget.h"
#include "identity.h"
#include "knownpeers.h"
#include "pairing.h"
#include "recordcipher.h"
#include "secureconnector.h"
#include "trustrules.h"
#include "testhelpers.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QtEndian>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// CPACE-RISTR255-SHA512, initiator/responder.
const QByteArray Prs("Password");
const QByteArray Ci = hex("0a41696e69746961746f720a42726573706f6e646572");
const QByteArray Sid = hex("7e4b4791d6a8ef019b936c79fb7f2c57");
const QByteArray Ya_secret = hex("1433dd19359992d4e06d740d3993d429af6338ffb4531ce175d22449853a790b");
const QByteArray Yb_secret = hex("0e6566d32d80a5a1135f99c27f2d637aa24da23027c3fa76b9d1cfd9742fdc00");

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int permissionsOf(const QString &path)
{
    return int(QFileInfo(path).permissions() & 0x0777);
}

using secure::SecureConnector;

// One side of a secure connection: a control, an identity of its own and known peers in a
// folder of its own, and what its connector and its socket reported.
struct Side
{
    /// `pins`: peers known already, by name and fingerprint.
    explicit Side(const QString &name, const QList<QPair<QString, QByteArray>> &pins = {})
        : connector(secure::Identity::generate(), knownPeers(pins), name)
    {
        peer->socket().setTransportProvider(&connector);
        QObject::connect(&connector, &SecureConnector::secured, &connector,
                         [this](const QString &who, const QByteArray &, bool pairedNow) {
                             secured << who + (pairedNow ? QStringLiteral(" (paired now)") : QString());
                         });
        // Connections it accepted fail before they reach the control; those it made, at it.
        QObject::connect(&peer->socket(), &platform::SocketComponent::admissionFailed, &connector,
                         [this](const QString &, const QString &why) { errors << why; });
        QObject::connect(peer.control.get(), &sender::FileSender::Error, peer.control.get(),
                         [this](qint16, QString &description, qint32, const QString &, const QString &, qint32,
                                platform::VariantBool &) { errors << description; });
    }
    QByteArray fingerprint() const { return connector.identity().fingerprint(); }
    secure::KnownPeers knownPeers(const QList<QPair<QString, QByteArray>> &pins)
    {
        secure::KnownPeers peers(home.filePath("known-peers"));
        QString error;
        for (const auto &[name, fingerprint] : pins)
            peers.pin(name, fingerprint, &error);
        return peers;
    }

    QTemporaryDir home;
    SecureConnector connector; // outlives the control's connections
    testing::Peer peer;
    QStringList secured;
    QStringList errors;
};

// `listener` listens (taking `accepting` peers), `client` connects securely with `code` to
// `port` (the listener's when 0); true once both are connected.
bool connectSecurely(Side &listener, Side &client, const QByteArray &code,
                     SecureConnector::Accepting accepting = SecureConnector::Accepting::Both, quint16 port = 0)
{
    listener.connector.setAccepting(accepting);
    listener.peer->setLocalPort(0);
    listener.peer->Listen();
    client.connector.setConnectSecurely(true);
    client.connector.setPairingCode(code);
    client.peer->Connect(QStringLiteral("127.0.0.1"), port ? port : listener.peer->LocalPort());
    // Connected, or refused by either side.
    testing::waitFor([&] {
        return (listener.peer->State() == 7 && client.peer->State() == 7) || !listener.errors.isEmpty()
            || !client.errors.isEmpty();
    }, 15000);
    return listener.peer->State() == 7 && client.peer->State() == 7;
}

// A socket listening on 127.0.0.1 at an ephemeral port, and the address it listens at.
int loopbackListener(sockaddr_in &address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), length);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return fd;
}

// An OpenSSL context of TLS 1.3 only that presents `identity`.
SSL_CTX *tls13Context(const secure::Identity &identity)
{
    SSL_CTX *context = SSL_CTX_new(TLS_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_use_certificate(context, identity.certificate());
    SSL_CTX_use_PrivateKey(context, identity.key());
    return context;
}

// Two sessions of OpenSSL's own, a client and a server, over a socket pair, and the secrets of
// the client's key log: a test takes the client's side over after the handshake as a secure
// stream does. Reads time out rather than hang.
struct OpenSslPair
{
    OpenSslPair()
        : identity(secure::Identity::generate())
    {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        const timeval limit{10, 0};
        for (int fd : fds)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (SSL_CTX *&context : contexts) {
            context = tls13Context(identity);
            SSL_CTX_set_num_tickets(context, 0);
        }
        SSL_CTX_set_keylog_callback(contexts[0], [](const SSL *ssl, const char *line) {
            static_cast<QList<QByteArray> *>(SSL_get_app_data(ssl))->append(line);
        });
        client = SSL_new(contexts[0]);
        server = SSL_new(contexts[1]);
        SSL_set_app_data(client, &logged);
        SSL_set_fd(client, fds[0]);
        SSL_set_fd(server, fds[1]);
        std::thread accepting([this] { accepted = SSL_accept(server) == 1; });
        connected = SSL_connect(client) == 1;
        accepting.join();
    }
    ~OpenSslPair()
    {
        SSL_free(client);
        SSL_free(server);
        for (SSL_CTX *context : contexts)
            SSL_CTX_free(context);
        for (int fd : fds)
            ::close(fd);
    }
    QByteArray secret(std::string_view label) const
    {
        for (const QByteArray &line : logged)
            if (const QByteArray found = secure::RecordCipher::loggedSecret(line.constData(), label); !found.isEmpty())
                return found;
        return {};
    }
    /// The next whole record the server sent, as the client's socket has it.
    QByteArray record()
    {
        for (;;) {
            const auto length = secure::RecordCipher::recordLength(unread);
            if (length && *length > 0 && unread.size() >= *length) {
                const QByteArray whole = unread.left(*length);
                unread.remove(0, *length);
                return whole;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fds[0], buffer, sizeof buffer, 0);
            if (!length || n <= 0)
                return {};
            unread.append(buffer, n);
        }
    }

    secure::Identity identity;
    int fds[2] = {-1, -1};
    SSL_CTX *contexts[2] = {};
    SSL *client = nullptr;
    SSL *server = nullptr;
    QList<QByteArray> logged;
    QByteArray unread;
    bool connected = false;
    bool accepted = false;
};

// A peer of the test's own on OpenSSL's record layer, with an Ed25519 certificate of its own:
// it plays the protocol faithfully up to a state of ours, then sends one message out of turn
// (or a bad one), and keeps every frame it got. It runs on a thread of its own, blocking, with
// reads that time out rather than hang.
class HostilePeer
{
public:
    enum class Approach { None, Hello, Start, Resumed, Started, Paired, Resuming };
    using Frame = QPair<int, QByteArray>; // type, payload

    HostilePeer()
        : identity(secure::Identity::generate())
    {
    }
    ~HostilePeer()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    /// It listens; the port to connect to.
    quint16 listen()
    {
        sockaddr_in address;
        m_listener = loopbackListener(address);
        return ntohs(address.sin_port);
    }
    /// Runs: accepts (after listen()) or connects to `port`, approaches, sends `message`, then
    /// reads what comes until the connection ends (or, with `stay`, only what the approach needs).
    void run(quint16 port, Approach approach, const QByteArray &message, bool stay)
    {
        ::signal(SIGPIPE, SIG_IGN); // a peer that went away fails its writes, not the test
        m_thread = std::thread([=, this] {
            int fd = -1;
            if (m_listener >= 0) {
                fd = ::accept(m_listener, nullptr, nullptr);
            } else {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                address.sin_port = htons(port);
                ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            }
            const timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL_CTX *context = tls13Context(identity);
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
            SSL *ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if ((m_listener >= 0 ? SSL_accept(ssl) : SSL_connect(ssl)) == 1 && this->approach(ssl, approach)) {
                SSL_write(ssl, message.constData(), int(message.size()));
                if (then)
                    then(ssl);
                if (!stay)
                    while (readFrame(ssl)) {
                    }
            }
            SSL_free(ssl);
            SSL_CTX_free(context);
            ::close(fd);
            done = true;
        });
    }
    /// Reads the next frame (on its thread, from `then`); nothing once the connection ended.
    std::optional<Frame> next(SSL *ssl)
    {
        if (!readFrame(ssl))
            return std::nullopt;
        return frames.last();
    }
    /// Reads frames until one of `type` came; nothing when the connection ended first.
    std::optional<Frame> awaitFrame(SSL *ssl, secure::frame::Type type)
    {
        while (const auto f = next(ssl))
            if (f->first == int(type))
                return f;
        return std::nullopt;
    }
    static bool write(SSL *ssl, const QByteArray &bytes)
    {
        return SSL_write(ssl, bytes.constData(), int(bytes.size())) == int(bytes.size());
    }
    /// Whether a frame of `type` (and pairing `step`) came.
    bool got(secure::frame::Type type, int step = -1) const
    {
        return std::any_of(frames.cbegin(), frames.cend(), [&](const Frame &f) {
            return f.first == int(type) && (step < 0 || (!f.second.isEmpty() && f.second[0] == char(step)));
        });
    }

    secure::Identity identity;
    QByteArray code;     ///< the pairing code it knows
    std::function<void(SSL *)> then; ///< what it does after its message, on its thread
    QList<Frame> frames; ///< every frame it got, in order
    bool ended = false;  ///< the connection ended
    std::atomic<bool> done{false};

private:
    static QByteArray pairing(int step, const QList<QByteArray> &fields)
    {
        return secure::frame::frame(secure::frame::Type::Pairing, QByteArray(1, char(step)) + secure::cpace::prefixFreeCat(fields));
    }
    bool readFrame(SSL *ssl)
    {
        while (true) {
            const auto header = secure::frame::readHeader(m_unread);
            if (const auto *h = std::get_if<secure::frame::Header>(&header);
                h && m_unread.size() >= secure::frame::HeaderBytes + qsizetype(h->length)) {
                frames.append({int(h->type), m_unread.mid(secure::frame::HeaderBytes, h->length)});
                m_unread.remove(0, secure::frame::HeaderBytes + h->length);
                return true;
            }
            char buffer[65536];
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
                return false;
            }
            m_unread.append(buffer, n);
        }
    }
    // Reads until a pairing frame of `step` came; its fields.
    std::optional<QList<QByteArray>> await(SSL *ssl, int step, int fields)
    {
        while (readFrame(ssl)) {
            const Frame &f = frames.last();
            if (f.first == int(secure::frame::Type::Pairing) && !f.second.isEmpty() && f.second[0] == char(step))
                return secure::cpace::parseFields(f.second.mid(1), fields);
        }
        return std::nullopt;
    }
    secure::PairingRun::Binding binding(SSL *ssl, bool initiator) const
    {
        QByteArray exported(32, '\0');
        SSL_export_keying_material(ssl, reinterpret_cast<unsigned char *>(exported.data()), 32,
                                   "EXPORTER-velmora-pairing", 24, nullptr, 0, 0);
        const QByteArray own = identity.fingerprint();
        const QByteArray theirs = secure::Identity::fingerprintOf(SSL_get0_peer_certificate(ssl)).value_or(QByteArray());
        return {code, initiator ? own : theirs, initiator ? theirs : own, exported};
    }
    bool approach(SSL *ssl, Approach approach)
    {
        const auto send = [ssl](const QByteArray &bytes) {
            return SSL_write(ssl, bytes.constData(), int(bytes.size())) == int(bytes.size());
        };
        if (approach == Approach::None)
            return true;
        if (!send(secure::frame::frame(secure::frame::Type::Hello, secure::frame::helloPayload(QStringLiteral("hostile")))))
            return false;
        switch (approach) {
        case Approach::None:
        case Approach::Hello:
            return true;
        case Approach::Start: // it pairs, and waits for our Reply
            return send(pairing(2, {m_run.start(binding(ssl, true), QStringLiteral("hostile"))})) && await(ssl, 3, 2);
        case Approach::Resumed: // we resume with it
            return bool(await(ssl, 1, 0));
        case Approach::Resuming: // it resumes with us, pinned here
            return send(pairing(1, {})) && await(ssl, 5, 0);
        case Approach::Started: // we pair with it
            return bool(await(ssl, 2, 1));
        case Approach::Paired: { // we pair with it and confirm its Reply
            const auto start = await(ssl, 2, 1);
            QString name;
            const auto reply = start ? m_run.respond(binding(ssl, false), QStringLiteral("hostile"), start->at(0), &name)
                                     : std::nullopt;
            return reply && send(pairing(3, {reply->first, reply->second})) && await(ssl, 4, 1);
        }
        }
        return false;
    }

    secure::PairingRun m_run;
    int m_listener = -1;
    QByteArray m_unread;
    std::thread m_thread;
};

// Both ends closed again, ready for another connection.
void closeBoth(Side &a, Side &b)
{
    a.peer->CloseAll();
    b.peer->CloseAll();
}

} // namespace

using namespace secure;

class TestSecure : public QObject
{
    Q_OBJECT
private slots:
    void cpaceAgainstTheDraftsVectors();
    void cpaceRefuses_data();
    void cpaceRefuses();
    void frameHeaders_data();
    void frameHeaders();
    void fileDigestsAgreeOnEveryPath_data();
    void fileDigestsAgreeOnEveryPath();
    void recordsOpenOnlyAsSealed_data();
    void recordsOpenOnlyAsSealed();
    void keyUpdatesFollowOpenSsl();
    void innerPlaintextHasItsLimit_data();
    void innerPlaintextHasItsLimit();
    void identityIsKeptAndNeverReplacedSilently();
    void guessBudget_data();
    void guessBudget();
    void noAttackerGetsMoreGuessesAnHour();
    void namesAreBoundToKeys_data();
    void namesAreBoundToKeys();
    void knownPeersArePinnedAndForgotten();
    void trustFilesOthersMayTouchAreRefused_data();
    void trustFilesOthersMayTouchAreRefused();
    void pairOnceThenResume();
    void hostilePeerIsRefused_data();
    void hostilePeerIsRefused();
    void stormsLeaveMemoryFlat_data();
    void stormsLeaveMemoryFlat();
    void fileChecksFailClosed_data();
    void fileChecksFailClosed();
    void pairedPeerGetsPastStalledOnes_data();
    void pairedPeerGetsPastStalledOnes();
    void refusedPeers_data();
    void refusedPeers();
    void framedMessagesFilesAndStops();
    void manInTheMiddleFailsPairing();
    void kernelTlsWhereOffered();
};

void TestSecure::cpaceAgainstTheDraftsVectors()
{
    QCOMPARE(cpace::prefixFreeCat({"1234", "5", "", "6789"}), hex("04313233340135000436373839"));
    QCOMPARE(cpace::prependLength(QByteArray(128, 'x')).left(2), hex("8001"));
    QCOMPARE(cpace::generatorString(Prs, Ci, Sid),
             hex("11435061636552697374726574746f3235350850617373776f726464" + QByteArray(200, '0')
                 + "160a41696e69746961746f720a42726573706f6e646572107e4b4791d6a8ef019b936c79fb7f2c57"));
    // The generator is the one-way map of the string's SHA-512 (the draft's "hash result",
    // a5ce…dcbb), as the draft's text and ristretto255 define it; the map is checked on
    // ristretto255's own hash-to-group vector. The draft's "encoded generator g" (9c57…d14c)
    // instead maps only the first half of that hash; the steps after it are checked from it.
    QCOMPARE(cpace::elementFromHash(QCryptographicHash::hash("Ristretto is traditionally a short shot of espresso coffee",
                                                             QCryptographicHash::Sha512)),
             hex("3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"));
    QCOMPARE(cpace::generator(Prs, Ci, Sid),
             cpace::elementFromHash(hex("a5ce446f63a1ae6d1fee80fa67d0b4004a4b1283ec5549a462bf33a6c1ae06a0871f9bf485"
                                        "45f49b2a792eed255ac04f52758c9c60448306810b44e986e3dcbb")));
    const QByteArray g = hex("9c5712178570957204d89ac11acbef789dd076992ba361429acb2bc38c71d14c");
    const QByteArray ya = cpace::scalarMult(Ya_secret, g).value_or(QByteArray());
    const QByteArray yb = cpace::scalarMult(Yb_secret, g).value_or(QByteArray());
    QCOMPARE(ya, hex("a8fc42c4d57b3c7346661011122a00563d0995fd72b62123ae244400e86d7b1a"));
    QCOMPARE(yb, hex("fc8e84ae4ab725909af05a56ef9714db6930e4a5589b3fee6cdd266236676d63"));
    const QByteArray msgA = cpace::message(ya, "ADa");
    const QByteArray msgB = cpace::message(yb, "ADb");
    QCOMPARE(msgA, hex("20a8fc42c4d57b3c7346661011122a00563d0995fd72b62123ae244400e86d7b1a03414461"));
    QCOMPARE(msgB, hex("20fc8e84ae4ab725909af05a56ef9714db6930e4a5589b3fee6cdd266236676d6303414462"));
    QCOMPARE(cpace::parseMessage(msgA), std::optional(qMakePair(ya, QByteArray("ADa"))));
    const QByteArray k = hex("3efef1706f42efa354020b087b37fbd9f81cf72a16f4947e4a042a7f1aaa2b6f");
    QCOMPARE(cpace::scalarMult(Ya_secret, yb), std::optional(k));
    QCOMPARE(cpace::scalarMult(Yb_secret, ya), std::optional(k));
    const QByteArray isk = cpace::intermediateKey(Sid, k, msgA, msgB);
    QCOMPARE(isk, hex("0e33c5822bd495dea94ba7af161501f1b2d6a16d464b5d6e1a53dcbfb9244b9ba66c09c430fffdfe4fb4e99b4ea4"
                      "6f991a272de0431c132c2c79fd6de1a7e5e4"));
    // Key confirmation: each side's tag over its own message, different for the two.
    QCOMPARE(cpace::confirmationTag(isk, msgA).size(), 64);
    QVERIFY(cpace::confirmationTag(isk, msgA) != cpace::confirmationTag(isk, msgB));
    QVERIFY(cpace::confirmationTag(isk, msgA) != cpace::confirmationTag(isk + "x", msgA));
    // The draft's scalar multiplication case.
    QCOMPARE(cpace::scalarMult(hex("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05"),
                               hex("021ca069484e890c9e494d8ed6bb0f66cbd9a8f0ef67168f36c51e0efeb8f347")),
             std::optional(hex("62aaa018755dc881902097c2a993c0b7c0a4fe33bce2c0182b46a44c40b95119")));
}

void TestSecure::cpaceRefuses_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("parses");
    const QByteArray s = hex("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    QTest::newRow("invalid length 1") << hex("ffffff") << false;
    QTest::newRow("invalid length 2") << hex("ffff03") << false;
    QTest::newRow("invalid length 3") << hex("00ffff03") << false;
    QTest::newRow("invalid length 4") << hex("00ffffff") << false;
    QTest::newRow("bytes behind the fields") << hex("000000") << false;
    QTest::newRow("a length not in its fewest bytes") << hex("008000") << false;
    // Parses, but the share is no group element, or the neutral one: the run aborts.
    QTest::newRow("a share that does not decode")
        << cpace::message(hex("011ca069484e890c9e494d8ed6bb0f66cbd9a8f0ef67168f36c51e0efeb8f347"), "") << true;
    QTest::newRow("the neutral element") << cpace::message(QByteArray(32, '\0'), "") << true;
}

void TestSecure::cpaceRefuses()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, parses);
    const auto parsed = cpace::parseMessage(message);
    QCOMPARE(parsed.has_value(), parses);
    if (parsed)
        QVERIFY(!cpace::scalarMult(hex("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05"),
                                   parsed->first));
}

void TestSecure::frameHeaders_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("outcome"); // 0 more needed, 1 a header, 2 malformed
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << QByteArray() << 0 << 0 << 0;
    QTest::newRow("four bytes") << hex("02000000") << 0 << 0 << 0;
    QTest::newRow("a control frame") << hex("0200000008") + "Message:" << 1 << 2 << 8;
    QTest::newRow("the longest control frame") << hex("0200008008") << 1 << 2 << 32776;
    QTest::newRow("a control frame too long") << hex("0200008009") << 2 << 0 << 0;
    QTest::newRow("a data frame of 4 MiB") << hex("0300400000") << 1 << 3 << 4 * 1024 * 1024;
    QTest::newRow("a data frame too long") << hex("0300400001") << 2 << 0 << 0;
    QTest::newRow("a hello too long") << hex("0100000401") << 2 << 0 << 0;
    QTest::newRow("a digest") << hex("0800000010") << 1 << 8 << 16;
    QTest::newRow("the longest batch announcement") << hex("0900002000") << 1 << 9 << 8192;
    QTest::newRow("a batch announcement too long") << hex("0900002001") << 2 << 0 << 0;
    QTest::newRow("an unknown type") << hex("0b00000000") << 2 << 0 << 0;
    QTest::newRow("type zero") << hex("0000000000") << 2 << 0 << 0;
}

void TestSecure::frameHeaders()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, outcome);
    QFETCH(int, type);
    QFETCH(int, length);
    const auto read = frame::readHeader(bytes);
    QCOMPARE(int(read.index()), outcome);
    if (const auto *h = std::get_if<frame::Header>(&read)) {
        QCOMPARE(int(h->type), type);
        QCOMPARE(int(h->length), length);
        QCOMPARE(frame::header(h->type, h->length), bytes.left(frame::HeaderBytes)); // written as read
    }
}

void TestSecure::fileDigestsAgreeOnEveryPath_data()
{
    QTest::addColumn<bool>("library");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece"); // bytes added at once (the stream's pieces vary)
    QTest::addColumn<QByteArray>("expected"); // hex, where known; else libxxhash's own one-shot
    for (const bool library : {true, false}) {
        const char *path = library ? "libxxhash" : "our AVX2 build";
        QTest::addRow("%s, nothing", path) << library << 0 << 1 << QByteArray("99aa06d3014798d86001c324468d497f");
        QTest::addRow("%s, one byte at a time", path) << library << 300 << 1 << QByteArray();
        QTest::addRow("%s, 1 MiB in odd pieces", path) << library << 1024 * 1024 << 4099 << QByteArray();
        QTest::addRow("%s, 1 MiB at once", path) << library << 1024 * 1024 << 1024 * 1024 << QByteArray();
    }
}

void TestSecure::fileDigestsAgreeOnEveryPath()
{
    QFETCH(bool, library);
    QFETCH(int, size);
    QFETCH(int, piece);
    QFETCH(QByteArray, expected);
    const QByteArray data = testing::pattern(size, 3);
    const bool before = platform::FileDigest::useLibrary(true);
    platform::FileDigest oneShot;
    oneShot.add(data.constData(), data.size());
    const QByteArray reference = oneShot.value();
    platform::FileDigest::useLibrary(library);
    platform::FileDigest pieces;
    for (qsizetype at = 0; at < data.size(); at += piece) {
        pieces.add(data.constData() + at, qMin<qsizetype>(piece, data.size() - at));
        // Taken up again from where it stood, as a kept receive or a send's checkpoint is.
        platform::FileDigest again;
        QVERIFY(again.restore(pieces.saved()));
        pieces = again;
    }
    platform::FileDigest::useLibrary(before);
    // A saved state whose fields do not fit together is refused, and changes nothing.
    const QByteArray saved = pieces.saved();
    for (const auto &[at, bytes] : {std::pair{0, QByteArray(1, 2)}, std::pair{1, QByteArray(1, char(saved.at(1) + 1))},
                                    std::pair{9, QByteArray("\xff\x01", 2)}, std::pair{13, QByteArray(1, 16)}}) {
        QByteArray wrong = saved;
        wrong.replace(at, bytes.size(), bytes);
        QVERIFY2(!pieces.restore(wrong), qPrintable(QString::number(at)));
    }
    QVERIFY(!pieces.restore(saved.left(saved.size() - 1)));
    QCOMPARE(pieces.value(), reference);
    QCOMPARE(pieces.length(), qint64(size));
    if (!expected.isEmpty())
        QCOMPARE(pieces.value().toHex(), expected);
}

void TestSecure::recordsOpenOnlyAsSealed_data()
{
    using Engine = RecordCipher::Engine;
    QTest::addColumn<QByteArray>("suite");
    QTest::addColumn<int>("size");
    QTest::addColumn<Engine>("sealer");
    QTest::addColumn<Engine>("opener");
    QTest::addColumn<int>("changed"); // the byte of the record changed in transit, from its end when negative
    QTest::addColumn<int>("opened");  // times the receiver opens it: twice is a replay
    QTest::addColumn<bool>("authentic");
    const Engine best = Engine::Fastest, openssl = Engine::OpenSsl;
    QTest::newRow("AES-128-GCM") << hex("1301") << 1000 << best << best << 0 << 1 << true;
    QTest::newRow("AES-256-GCM") << hex("1302") << 1000 << best << best << 0 << 1 << true;
    QTest::newRow("ChaCha20-Poly1305") << hex("1303") << 1000 << best << best << 0 << 1 << true;
    QTest::newRow("its header changed") << hex("1301") << 1000 << best << best << 1 << 1 << false;
    QTest::newRow("its content changed") << hex("1301") << 1000 << best << best << 100 << 1 << false;
    QTest::newRow("its content changed, OpenSSL opens") << hex("1301") << 1000 << best << openssl << 100 << 1 << false;
    QTest::newRow("its tag changed") << hex("1301") << 1000 << best << best << -1 << 1 << false;
    QTest::newRow("replayed") << hex("1301") << 1000 << best << best << 0 << 2 << false;
    // The vector AES against OpenSSL's, at the lengths where its code paths meet (with the type
    // byte behind the content): under a block, one block, four at once, sixteen, four and a
    // partial block after them, the largest record.
    for (const int size : {0, 14, 15, 127, 128, 330, int(RecordCipher::MaxContentBytes)}) {
        QTest::addRow("%d bytes sealed here, OpenSSL opens", size) << hex("1301") << size << best << openssl << 0 << 1 << true;
        QTest::addRow("%d bytes sealed by OpenSSL, opened here", size) << hex("1301") << size << openssl << best << 0 << 1 << true;
    }
}

void TestSecure::recordsOpenOnlyAsSealed()
{
    // (That records sealed here are TLS 1.3's own, which OpenSSL opens, the man in the middle
    // shows: he reads and writes them with OpenSSL's record layer.)
    QFETCH(QByteArray, suite);
    QFETCH(int, size);
    QFETCH(RecordCipher::Engine, sealer);
    QFETCH(RecordCipher::Engine, opener);
    QFETCH(int, changed);
    QFETCH(int, opened);
    QFETCH(bool, authentic);
    if (sealer != opener && !RecordCipher::vectorAes())
        QSKIP("this processor has no VAES and VPCLMULQDQ, so both sides are OpenSSL's here");
    SSL_CTX *context = SSL_CTX_new(TLS_method());
    SSL *ssl = SSL_new(context);
    const SSL_CIPHER *cipher = SSL_CIPHER_find(ssl, reinterpret_cast<const unsigned char *>(suite.constData()));
    const QByteArray secret(48, 's');
    // Each record twice, by either side, bytes alike: GCM is the same wherever it runs.
    const auto sealing = RecordCipher::create(cipher, secret, sealer);
    const auto reference = RecordCipher::create(cipher, secret, RecordCipher::Engine::OpenSsl);
    const auto opening = RecordCipher::create(cipher, secret, opener);
    SSL_free(ssl);
    SSL_CTX_free(context);
    QVERIFY(sealing && reference && opening);
    const QByteArray content = testing::pattern(size);
    QByteArray record(content.size() + RecordCipher::OverheadBytes, '\0');
    QByteArray expected = record;
    QCOMPARE(sealing->seal(RecordCipher::ApplicationData, content.constData(), content.size(), record.data()), record.size());
    reference->seal(RecordCipher::ApplicationData, content.constData(), content.size(), expected.data());
    QCOMPARE(record, expected);
    QCOMPARE(RecordCipher::recordLength(record), record.size());
    QVERIFY(content.isEmpty() || !record.contains(content.left(16)));
    if (changed != 0)
        record[changed > 0 ? changed : record.size() + changed] ^= 1;
    QByteArray plain(record.size(), '\0');
    std::optional<RecordCipher::Opened> result;
    for (int i = 0; i < opened; ++i)
        result = opening->open(record, plain.data());
    QCOMPARE(result.has_value(), authentic);
    if (authentic) {
        QCOMPARE(result->type, RecordCipher::ApplicationData);
        QCOMPARE(plain.left(result->size), content);
    } else {
        QVERIFY(!plain.contains(content.left(16))); // nothing of a forged record is left
    }
}

void TestSecure::keyUpdatesFollowOpenSsl()
{
    // OpenSSL's records, and its key update asking for ours, are opened here; OpenSSL opens our
    // key update and the record under the new keys behind it.
    OpenSslPair pair;
    QVERIFY(pair.connected && pair.accepted);
    const SSL_CIPHER *suite = SSL_get_current_cipher(pair.client);
    const auto opener = RecordCipher::create(suite, pair.secret("SERVER_TRAFFIC_SECRET_0"));
    const auto sealer = RecordCipher::create(suite, pair.secret("CLIENT_TRAFFIC_SECRET_0"));
    QVERIFY(opener && sealer);
    QCOMPARE(SSL_key_update(pair.server, SSL_KEY_UPDATE_REQUESTED), 1);
    QCOMPARE(SSL_write(pair.server, "after", 5), 5);
    QByteArray plain(RecordCipher::MaxRecordBytes, '\0');
    const auto update = opener->open(pair.record(), plain.data());
    QVERIFY(update && update->type == RecordCipher::Handshake);
    const auto asked = RecordCipher::readKeyUpdate(QByteArrayView(plain).first(update->size));
    QVERIFY(asked && asked->asked);
    QVERIFY(opener->update());
    const auto data = opener->open(pair.record(), plain.data());
    QVERIFY(data);
    QCOMPARE(QByteArrayView(plain).first(data->size), "after");

    QByteArray out(2 * RecordCipher::MaxRecordBytes, '\0');
    qsizetype length = sealer->sealKeyUpdate(false, out.data());
    QCOMPARE(length, RecordCipher::KeyUpdateBytes);
    length += sealer->seal(RecordCipher::ApplicationData, "reply", 5, out.data() + length);
    QCOMPARE(::send(pair.fds[0], out.constData(), size_t(length), 0), ssize_t(length));
    char reply[16];
    QCOMPARE(SSL_read(pair.server, reply, sizeof reply), 5);
    QCOMPARE(QByteArrayView(reply, 5), "reply");
}

void TestSecure::innerPlaintextHasItsLimit_data()
{
    QTest::addColumn<int>("padding"); // zeros behind the type of a full record
    QTest::newRow("a full record") << 0;
    QTest::newRow("a full record and padding past 2^14 + 1") << 1;
}

void TestSecure::innerPlaintextHasItsLimit()
{
    // Sealed by OpenSSL's AES-128-GCM under the keys OpenSSL's TLS 1.3 derivation gives, with
    // padding no sender of ours adds: what is longer than 2^14 + 1 bytes inside is refused.
    QFETCH(int, padding);
    const QByteArray secret(32, 's');
    const auto derive = [&](const char *label, int length) {
        QByteArray out(length, '\0');
        EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
        EVP_KDF_CTX *context = EVP_KDF_CTX_new(kdf);
        int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("digest", const_cast<char *>("SHA256"), 0),
            OSSL_PARAM_construct_int("mode", &mode),
            OSSL_PARAM_construct_octet_string("key", const_cast<char *>(secret.constData()), size_t(secret.size())),
            OSSL_PARAM_construct_octet_string("prefix", const_cast<char *>("tls13 "), 6),
            OSSL_PARAM_construct_octet_string("label", const_cast<char *>(label), std::strlen(label)),
            OSSL_PARAM_construct_octet_string("data", const_cast<char *>(""), 0),
            OSSL_PARAM_construct_end()};
        EVP_KDF_derive(context, reinterpret_cast<unsigned char *>(out.data()), size_t(length), params);
        EVP_KDF_CTX_free(context);
        EVP_KDF_free(kdf);
        return out;
    };
    const QByteArray inner = testing::pattern(RecordCipher::MaxContentBytes) + char(RecordCipher::ApplicationData)
        + QByteArray(padding, '\0');
    QByteArray record = hex("170303") + char((inner.size() + 16) >> 8) + char((inner.size() + 16) & 0xff);
    record.resize(RecordCipher::HeaderBytes + inner.size() + 16);
    auto *bytes = reinterpret_cast<unsigned char *>(record.data());
    EVP_CIPHER_CTX *aead = EVP_CIPHER_CTX_new();
    int n = 0;
    QVERIFY(EVP_EncryptInit_ex(aead, EVP_aes_128_gcm(), nullptr,
                               reinterpret_cast<const unsigned char *>(derive("key", 16).constData()),
                               reinterpret_cast<const unsigned char *>(derive("iv", 12).constData())) == 1
            && EVP_EncryptUpdate(aead, nullptr, &n, bytes, 5) == 1
            && EVP_EncryptUpdate(aead, bytes + 5, &n, reinterpret_cast<const unsigned char *>(inner.constData()),
                                 int(inner.size())) == 1
            && EVP_EncryptFinal_ex(aead, bytes + 5 + inner.size(), &n) == 1
            && EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_AEAD_GET_TAG, 16, bytes + 5 + inner.size()) == 1);
    EVP_CIPHER_CTX_free(aead);
    SSL_CTX *context = SSL_CTX_new(TLS_method());
    SSL *ssl = SSL_new(context);
    const auto opener = RecordCipher::create(SSL_CIPHER_find(ssl, reinterpret_cast<const unsigned char *>("\x13\x01")), secret);
    SSL_free(ssl);
    SSL_CTX_free(context);
    QByteArray plain(record.size(), '\0');
    QCOMPARE(RecordCipher::recordLength(record), record.size());
    QCOMPARE(opener->open(record, plain.data()).has_value(), padding == 0);
    QCOMPARE(opener->broken(), padding > 0);
}

void TestSecure::identityIsKeptAndNeverReplacedSilently()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("data/velmora");
    QString error;
    const auto made = Identity::loadOrCreate(folder, &error);
    QVERIFY2(made, qPrintable(error));
    QCOMPARE(made->fingerprint().size(), 32);
    QCOMPARE(permissionsOf(folder), 0x0700);
    QCOMPARE(permissionsOf(made->path()), 0x0600);
    const auto again = Identity::loadOrCreate(folder, &error);
    QVERIFY2(again, qPrintable(error));
    QCOMPARE(again->fingerprint(), made->fingerprint());
    QVERIFY(Identity::generate().fingerprint() != made->fingerprint());
    const QString shown = Identity::shown(made->fingerprint());
    QCOMPARE(shown.size(), 16 * 4 + 15);
    QCOMPARE(Identity::parseFingerprint(shown), std::optional(made->fingerprint()));
    // A damaged file is an error that names it, and it stays as it was.
    QFile file(made->path());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("-----BEGIN PRIVATE KEY-----\ngarbage\n");
    file.close();
    QVERIFY(!Identity::loadOrCreate(folder, &error));
    QVERIFY2(error.startsWith(QStringLiteral("the identity in %1 is damaged").arg(made->path())), qPrintable(error));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("-----BEGIN PRIVATE KEY-----\ngarbage\n"));
}

void TestSecure::guessBudget_data()
{
    // Steps: t a guess is taken, x one is refused, b given back (no Reply went), w:N a wrong one
    // leaves N, r a right one, n the user asks for a new code, +S S seconds pass, p:S a pause of
    // S seconds runs from now (p:0 none).
    QTest::addColumn<QString>("steps");
    QTest::newRow("three wrong guesses spend the code") << "t w:2 t w:1 t w:0 p:30 x +29 x +1 t";
    QTest::newRow("the third guess in flight leaves no fourth") << "t t t x w:0 p:30";
    QTest::newRow("each pause doubles") << "t t t w:0 +30 t t t w:0 p:60 +60 t t t w:0 p:120";
    QTest::newRow("listening again brings no code") << "t t t w:0 x +10 x p:20";
    QTest::newRow("a Start that got no Reply costs nothing") << "t b t b t b t b t w:2 p:0";
    QTest::newRow("a right guess starts afresh") << "t t t w:0 +30 t r t t t w:0 p:30";
    QTest::newRow("the user's new code ends a pause") << "t t t w:0 x n t w:2";
    QTest::newRow("an hour without guesses forgets them") << "t w:2 t w:1 +3600 t w:2";
    QTest::newRow("a pause after a pause is no quiet hour")
        << "t t t w:0 +30 t t t w:0 +60 t t t w:0 +120 t t t w:0 +240 t t t w:0 +480 t t t w:0 +960 t t t w:0 "
           "+1920 t t t w:0 p:3600 +3600 t t t w:0 p:3600";
}

void TestSecure::guessBudget()
{
    QFETCH(QString, steps);
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    GuessBudget budget(QString(), [&] { return now; });
    for (const QString &step : steps.split(u' ')) {
        QString why;
        const int value = step.mid(step.indexOf(u':') + 1).toInt();
        if (step == u"t" || step == u"x")
            QVERIFY2(budget.take(&why) == (step == u"t"), qPrintable(step + u' ' + why));
        else if (step == u"b")
            budget.giveBack();
        else if (step == u"r")
            budget.right();
        else if (step == u"n")
            budget.restart();
        else if (step.startsWith(u"w:"))
            QCOMPARE(budget.wrong(), value);
        else if (step.startsWith(u'+'))
            now = now.addSecs(step.mid(1).toInt());
        else if (step.startsWith(u"p:"))
            QCOMPARE(budget.pausedUntil(), value > 0 ? now.addSecs(value) : QDateTime());
    }
}

void TestSecure::noAttackerGetsMoreGuessesAnHour()
{
    // An attacker who guesses the moment a guess is allowed, from two processes of one user at
    // once, over three hours: never more than 21 guesses in any hour.
    QTemporaryDir dir;
    QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    GuessBudget first(dir.filePath("pairing-guesses"), [&] { return now; });
    GuessBudget second(dir.filePath("pairing-guesses"), [&] { return now; });
    QList<qint64> guesses;
    for (int second_ = 0; second_ < 3 * 3600; ++second_, now = now.addSecs(1)) {
        for (GuessBudget *budget : {&first, &second}) {
            QString why;
            while (budget->take(&why)) {
                guesses << now.toSecsSinceEpoch();
                budget->wrong();
            }
        }
    }
    int most = 0;
    for (qsizetype i = 0, j = 0; i < guesses.size(); ++i) {
        while (guesses[i] - guesses[j] >= 3600)
            ++j;
        most = qMax(most, int(i - j + 1));
    }
    QVERIFY2(most > 0 && most <= 21, qPrintable(QString::number(most)));
}

void TestSecure::namesAreBoundToKeys_data()
{
    // Alice and Bob are pinned; Carol is not. `asked`: the name connected to ("" an address).
    QTest::addColumn<QString>("decision"); // connect, resume or pair
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("calls");
    QTest::addColumn<char>("key");         // whose key it shows: a, b or c
    QTest::addColumn<QString>("verdict");  // "resume NAME", "pair" or what the refusal says
    QTest::newRow("connect to a pinned name, its key") << "connect" << "Alice" << "Alice" << 'a' << "resume Alice";
    QTest::newRow("connect to a pinned name, another pinned key") << "connect" << "Alice" << "Alice" << 'b'
                                                                  << "the peer's identity changed";
    QTest::newRow("connect to a pinned name, a new key with a code") << "connect" << "alice" << "Alice" << 'c'
                                                                     << "the peer's identity changed";
    QTest::newRow("connect to a pinned name that calls itself otherwise") << "connect" << "Alice" << "Carol" << 'a'
                                                                          << "resume Alice";
    QTest::newRow("connect to an address, a pinned key") << "connect" << "" << "Bob" << 'b' << "resume Bob";
    QTest::newRow("connect to an address, a pinned key posing") << "connect" << "" << "Alice" << 'b'
                                                                << "the peer paired as Bob calls itself Alice";
    QTest::newRow("connect to a name not pinned, a pinned key") << "connect" << "Robert" << "Robert" << 'b'
                                                                << "resume Bob";
    QTest::newRow("connect to an address, a new key posing") << "connect" << "" << "Bob" << 'c'
                                                             << "the peer's identity changed";
    QTest::newRow("connect to a new peer with a code") << "connect" << "Carol" << "Carol" << 'c' << "pair";
    QTest::newRow("resume, a pinned key") << "resume" << "" << "Bob" << 'b' << "resume Bob";
    QTest::newRow("resume, a pinned key posing") << "resume" << "" << "Alice" << 'b'
                                                 << "the peer paired as Bob calls itself Alice";
    QTest::newRow("resume, a new key") << "resume" << "" << "Carol" << 'c' << "a peer that is not paired here";
    QTest::newRow("pair, a new name") << "pair" << "Carol" << "Carol" << 'c' << "pair";
    QTest::newRow("pair, a pinned key again") << "pair" << "Bob" << "Bob" << 'b' << "pair";
    QTest::newRow("pair under a pinned name") << "pair" << "ALICE" << "Carol" << 'c'
                                              << "asked to pair as Alice, the name of a peer paired here";
    QTest::newRow("pair, calling itself by a pinned name") << "pair" << "Carol" << "Bob" << 'c'
                                                           << "asked to pair as Bob, the name of a peer paired here";
    QTest::newRow("pair while another pairs") << "pair twice" << "Carol" << "Carol" << 'c'
                                              << "a new peer asked to pair while another one pairs";
    QTest::newRow("pair while no code stands") << "pair without a code" << "Carol" << "Carol" << 'c'
                                               << "while no pairing code stands";
}

void TestSecure::namesAreBoundToKeys()
{
    QFETCH(QString, decision);
    QFETCH(QString, asked);
    QFETCH(QString, calls);
    QFETCH(char, key);
    QFETCH(QString, verdict);
    QTemporaryDir dir;
    KnownPeers pins(dir.filePath("known-peers"));
    QString error;
    QVERIFY(pins.pin(QStringLiteral("Alice"), QByteArray(32, 'a'), &error) && pins.pin(QStringLiteral("Bob"), QByteArray(32, 'b'), &error));
    TrustRules rules(pins, GuessBudget(), QStringLiteral("office"));
    rules.setCode("417093");
    rules.setExpectedName(asked);
    rules.listenCode = [&] { return decision == u"pair without a code" ? QByteArray() : QByteArray("417093"); };
    const PeerClaim peer{QByteArray(32, key), calls, QStringLiteral("127.0.0.2")};
    PeerTrust::Verdict v;
    if (decision == u"connect")
        v = rules.planConnecting(peer);
    else if (decision == u"resume")
        v = rules.admitResume(peer);
    else if (decision == u"pair twice")
        v = (rules.openGuess(peer, asked), rules.openGuess(peer, asked));
    else
        v = rules.openGuess(peer, asked);
    const QString got = v.kind == PeerTrust::Verdict::Resume ? QStringLiteral("resume ") + v.name
        : v.kind == PeerTrust::Verdict::Pair                 ? QStringLiteral("pair")
                                                             : v.why;
    QVERIFY2(got.startsWith(verdict) || (v.kind == PeerTrust::Verdict::Refuse && got.contains(verdict)), qPrintable(got));
}

void TestSecure::knownPeersArePinnedAndForgotten()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("config/velmora/known-peers");
    const QByteArray office(32, '\x3f'), laptop(32, '\x11');
    // Two processes of one user, each with the list it read: neither loses the other's pin, and a
    // peer one forgets is not written back by the other.
    KnownPeers first(path), second(path);
    QString error;
    QVERIFY(first.load(&error) && second.load(&error)); // no file yet: nobody
    QVERIFY(first.pin(QStringLiteral("office"), office, &error));
    QVERIFY(second.pin(QStringLiteral("laptop"), laptop, &error));
    QVERIFY(second.pin(QStringLiteral("office 2"), office, &error)); // paired again: one entry, the new name
    QCOMPARE(permissionsOf(path), 0x0600);
    KnownPeers read(path);
    QVERIFY(read.load(&error));
    QCOMPARE(read.peers().size(), 2);
    QCOMPARE(read.find(office)->name, QStringLiteral("office 2"));
    QCOMPARE(read.named(QStringLiteral("LAPTOP"))->fingerprint, laptop); // names compare without regard to case
    QCOMPARE(first.forget(QStringLiteral("laptop"), &error), 1);
    QVERIFY(second.seen(laptop, &error));
    QVERIFY(read.load(&error) && !read.find(laptop));
    QCOMPARE(second.forget(Identity::shown(office), &error), 1);
    QCOMPARE(second.forget(QStringLiteral("nobody"), &error), 0);
    QVERIFY(read.load(&error) && read.peers().isEmpty());
    // A peer seen moments ago is not written again; one seen long ago, never, or at a time ahead
    // of the clock is.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const struct { qint64 secsAgo; bool written; } sightings[] = {{3600, true}, {10, false}, {-3600, true}, {0, true}};
    for (const auto &s : sightings) {
        const QString lastSeen = s.secsAgo == 0 ? QString() : now.addSecs(-s.secsAgo).toString(Qt::ISODate);
        QVERIFY(testing::writeFile(path, QStringLiteral("[{\"name\": \"office\", \"fingerprint\": \"%1\", \"last-seen\": \"%2\"}]")
                                             .arg(QString::fromLatin1(office.toHex()), lastSeen).toUtf8()));
        const QByteArray before = fileBytes(path);
        QVERIFY(first.seen(office, &error));
        QCOMPARE(fileBytes(path) != before, s.written);
        QVERIFY(read.load(&error));
        QCOMPARE(qAbs(read.find(office)->lastSeen.secsTo(now)) < 60, s.written || s.secsAgo == 10);
    }
    QVERIFY(testing::writeFile(path, "[{\"fingerprint\": \"xyz\"}]"));
    QVERIFY(!read.load(&error));
    QCOMPARE(error, QStringLiteral("the known peers in %1 are damaged").arg(path));
    QVERIFY(!first.pin(QStringLiteral("office"), office, &error)); // nothing written over what could not be read
    QCOMPARE(fileBytes(path), QByteArray("[{\"fingerprint\": \"xyz\"}]"));
}

void TestSecure::trustFilesOthersMayTouchAreRefused_data()
{
    QTest::addColumn<bool>("identity"); // the identity, or the known peers
    QTest::addColumn<int>("mode");      // -1: a link to a file of mode 0600
    QTest::addColumn<QString>("refusal");
    QTest::newRow("known peers others may write") << false << 0666 << "may be written by others (mode 0666)";
    QTest::newRow("known peers the group may write") << false << 0620 << "may be written by others (mode 0620)";
    QTest::newRow("known peers others may read") << false << 0644 << "";
    QTest::newRow("known peers through a link") << false << -1 << "is a link";
    QTest::newRow("an identity others may read") << true << 0644 << "may be read by others (mode 0644)";
    QTest::newRow("an identity the group may read") << true << 0640 << "may be read by others (mode 0640)";
    QTest::newRow("an identity through a link") << true << -1 << "is a link";
    QTest::newRow("an identity of this user alone") << true << 0600 << "";
}

void TestSecure::trustFilesOthersMayTouchAreRefused()
{
    QFETCH(bool, identity);
    QFETCH(int, mode);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    const QString path = dir.filePath(identity ? "identity.pem" : "known-peers");
    const QString target = dir.filePath("elsewhere");
    QString error;
    const QByteArray contents = identity ? Identity::generate().pem() : QByteArray("[]");
    QVERIFY(testing::writeFile(mode < 0 ? target : path, contents));
    QVERIFY(::chmod(QFile::encodeName(mode < 0 ? target : path).constData(), mode < 0 ? 0600 : mode_t(mode)) == 0);
    if (mode < 0)
        QVERIFY(QFile::link(target, path));
    bool used = false;
    if (identity) {
        used = Identity::loadOrCreate(dir.path(), &error).has_value();
    } else {
        KnownPeers peers(path);
        used = peers.load(&error) && peers.pin(QStringLiteral("office"), QByteArray(32, 'o'), &error);
    }
    QCOMPARE(used, refusal.isEmpty());
    if (!used) {
        QVERIFY2(error.contains(path) && error.contains(refusal), qPrintable(error));
        QCOMPARE(fileBytes(mode < 0 ? target : path), contents); // never written through
    }
}

void TestSecure::pairOnceThenResume()
{
    Side office(QStringLiteral("office")), laptop(QStringLiteral("laptop"));
    office.connector.setPairing(true);
    QVERIFY(connectSecurely(office, laptop, office.connector.pairingCode()));
    QVERIFY(testing::waitFor([&] { return office.secured.size() == 1 && laptop.secured.size() == 1; }));
    QCOMPARE(office.secured, QStringList{"laptop (paired now)"});
    QCOMPARE(laptop.secured, QStringList{"office (paired now)"});
    QCOMPARE(office.connector.knownPeers().find(laptop.fingerprint())->name, QStringLiteral("laptop"));
    QCOMPARE(laptop.connector.knownPeers().find(office.fingerprint())->name, QStringLiteral("office"));
    closeBoth(office, laptop);
    // Later connections need no code: each knows the other by its pin.
    QVERIFY(connectSecurely(office, laptop, QByteArray()));
    QVERIFY(testing::waitFor([&] { return office.secured.size() == 2 && laptop.secured.size() == 2; }));
    QCOMPARE(laptop.secured.last(), QStringLiteral("office"));
    laptop.peer->SendMessage(QStringLiteral("over TLS"));
    QVERIFY(testing::waitFor([&] { return office.peer.events.messages() == QStringList{"over TLS"}; }));
    QVERIFY(office.errors.isEmpty() && laptop.errors.isEmpty());
}

void TestSecure::hostilePeerIsRefused_data()
{
    using A = HostilePeer::Approach;
    QTest::addColumn<bool>("weListen");
    QTest::addColumn<A>("approach");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("outcome"); // "refused", "refusal" (the peer refuses us), "ready" or "broken"
    const auto pairing = [](int step, const QList<QByteArray> &fields) {
        return frame::frame(frame::Type::Pairing, QByteArray(1, char(step)) + cpace::prefixFreeCat(fields));
    };
    const QByteArray junk(64, '\x5a');
    const QList<QPair<const char *, QByteArray>> messages{
        {"Resume", pairing(1, {})},
        {"Start", pairing(2, {cpace::message(junk.left(32), "hostile")})},
        {"Reply", pairing(3, {cpace::message(junk.left(32), "hostile"), junk})},
        {"Confirm", pairing(4, {junk})},
        {"Welcome", pairing(5, {})},
        {"Refused", pairing(6, {"no"})},
        {"an unknown step", pairing(9, {})},
        {"an empty payload", frame::frame(frame::Type::Pairing, "")},
        {"Control", frame::frame(frame::Type::Control, "Message:hello")},
        {"Data", frame::frame(frame::Type::Data, "file bytes")},
        {"Stop", frame::frame(frame::Type::Stop, "")},
        {"a file's digest", frame::frame(frame::Type::Digest, QByteArray(16, 'd'))},
        {"a batch announcement", frame::frame(frame::Type::Batch, sender::BatchOffer::of(2, 10, {"x"}).payload())},
        {"a second Hello", frame::frame(frame::Type::Hello, frame::helloPayload(QStringLiteral("hostile")))},
    };
    // Our role and state, and how the hostile peer gets us there.
    const QList<std::tuple<bool, const char *, A>> states{
        {true, "listener awaiting the hello", A::None},
        {true, "listener awaiting Resume or Start", A::Hello},
        {true, "listener awaiting Confirm", A::Start},
        {false, "connecting awaiting the hello", A::None},
        {false, "connecting awaiting Reply", A::Started},
        {false, "connecting awaiting Welcome after Resume", A::Resumed},
        {false, "connecting awaiting Welcome after Confirm", A::Paired},
    };
    for (const auto &[weListen, state, approach] : states) {
        for (const auto &[name, message] : messages) {
            const bool helloAwaited = approach == A::None;
            if (helloAwaited && QByteArrayView(name) == "a second Hello")
                continue; // the hello it awaits
            QString outcome = QStringLiteral("refused");
            if (QByteArrayView(name) == "Refused")
                outcome = QStringLiteral("refusal");
            if (QByteArrayView(name) == "Welcome" && (approach == A::Resumed || approach == A::Paired))
                outcome = QStringLiteral("ready"); // the step it awaits, from a peer that earned it
            QTest::addRow("%s, %s", state, name) << weListen << approach << message << outcome;
        }
    }
    // Ready and broken in one arrival: reported connected first, then failed, never left open.
    QTest::addRow("connecting awaiting Welcome after Resume, Welcome and a second Hello at once")
        << false << A::Resumed << pairing(5, {}) + messages.last().second << QStringLiteral("broken");
}

void TestSecure::hostilePeerIsRefused()
{
    QFETCH(bool, weListen);
    QFETCH(HostilePeer::Approach, approach);
    QFETCH(QByteArray, message);
    QFETCH(QString, outcome);
    HostilePeer hostile;
    hostile.code = "417093";
    // We are pinned to nobody but, where we resume, the hostile peer.
    Side we(QStringLiteral("we"), approach == HostilePeer::Approach::Resumed
                                       ? QList{qMakePair(QStringLiteral("hostile"), hostile.identity.fingerprint())}
                                       : QList<QPair<QString, QByteArray>>{});
    const QString pins = we.home.filePath("known-peers");
    const QByteArray pinsBefore = fileBytes(pins);
    if (weListen) {
        we.connector.setPairing(true);
        we.connector.setAccepting(SecureConnector::Accepting::Both);
        we.peer->setLocalPort(0);
        we.peer->Listen();
        hostile.code = we.connector.pairingCode();
        hostile.run(quint16(we.peer->LocalPort()), approach, message, outcome == u"ready");
    } else {
        const quint16 port = hostile.listen();
        hostile.run(port, approach, message, outcome == u"ready");
        we.connector.setConnectSecurely(true);
        we.connector.setPairingCode(hostile.code);
        we.peer->Connect(QStringLiteral("127.0.0.1"), port);
    }
    QVERIFY(testing::waitFor([&] { return hostile.done.load(); }, 15000));
    const bool noStreamFrames = !hostile.got(frame::Type::Control) && !hostile.got(frame::Type::Data);
    QVERIFY2(noStreamFrames, "a message or file bytes went to a peer that was not set up");
    if (outcome == u"ready" || outcome == u"broken") {
        QVERIFY(testing::waitFor([&] { return !we.secured.isEmpty(); }));
        QVERIFY(we.connector.knownPeers().find(hostile.identity.fingerprint()));
        if (outcome == u"broken")
            QVERIFY2(testing::waitFor([&] { return !we.errors.isEmpty() && we.peer->State() != 7; }),
                     qPrintable(QStringLiteral("state %1").arg(we.peer->State())));
        return;
    }
    QVERIFY2(testing::waitFor([&] { return !we.errors.isEmpty(); }), "our side did not fail");
    QVERIFY2(hostile.ended, "the connection stayed open");
    if (outcome == u"refused")
        QVERIFY2(hostile.got(frame::Type::Pairing, 6), qPrintable(we.errors.join(u'|')));
    QVERIFY2(we.secured.isEmpty(), qPrintable(we.secured.join(u'|')));
    QCOMPARE(fileBytes(pins), pinsBefore); // nothing pinned, nothing marked seen
    QVERIFY(we.peer.events.messages().isEmpty());
    QVERIFY(we.peer.events.of(sender::FileSenderEvent::ReciveFile).isEmpty());
}

namespace {

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().split(' ').value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

} // namespace

void TestSecure::stormsLeaveMemoryFlat_data()
{
    QTest::addColumn<int>("kind"); // 0 key updates that ask for ours, 1 tickets
    QTest::addColumn<bool>("openSslRecords");
    for (const bool openSsl : {false, true}) {
        const char *records = openSsl ? "OpenSSL's records" : "our records";
        QTest::addRow("key updates, %s", records) << 0 << openSsl;
        QTest::addRow("session tickets, %s", records) << 1 << openSsl;
    }
}

void TestSecure::stormsLeaveMemoryFlat()
{
    // A paired listener sends thousands of records that carry no data: the connection ends after
    // a few dozen in a row, as OpenSSL ends it after key updates, and what it costs stays bounded.
    QFETCH(int, kind);
    QFETCH(bool, openSslRecords);
    HostilePeer hostile;
    Side we(QStringLiteral("we"), {qMakePair(QStringLiteral("hostile"), hostile.identity.fingerprint())});
    we.connector.setOpenSslRecords(openSslRecords);
    hostile.then = [kind](SSL *ssl) {
        for (int i = 0; i < 2000; ++i) {
            if ((kind == 0 ? SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) : SSL_new_session_ticket(ssl)) != 1
                || SSL_do_handshake(ssl) != 1)
                return;
        }
        const QByteArray after = frame::frame(frame::Type::Control, "Message:after the storm");
        SSL_write(ssl, after.constData(), int(after.size()));
    };
    const quint16 port = hostile.listen();
    const qint64 before = residentBytes();
    hostile.run(port, HostilePeer::Approach::Resumed, frame::frame(frame::Type::Pairing, QByteArray(1, 5)), true);
    we.connector.setConnectSecurely(true);
    we.peer->Connect(QStringLiteral("127.0.0.1"), port);
    // OpenSSL keeps taking tickets, so that connection goes on; anything else ends it.
    const bool goesOn = kind == 1 && openSslRecords;
    QVERIFY2(testing::waitFor([&] {
        return !we.secured.isEmpty() && (goesOn ? !we.peer.events.messages().isEmpty() : we.peer->State() != 7);
    }, 30000), qPrintable(QStringLiteral("secured: %1, state %2").arg(we.secured.join(u'|')).arg(we.peer->State())));
    QCOMPARE(we.peer.events.messages(), goesOn ? QStringList{"after the storm"} : QStringList());
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer holds freed memory back: what stays resident says nothing there
    const qint64 grown = residentBytes() - before;
    QVERIFY2(grown < 16 * 1024 * 1024, qPrintable(QStringLiteral("%1 MiB more").arg(grown / 1048576.0)));
#else
    Q_UNUSED(before);
#endif
    we.peer->CloseAll();
}

namespace {

// A connection from `from` (an address of 127.0.0.0/8) to `port` that starts a TLS handshake
// and stalls in it; -1 when it cannot connect.
int stalledClient(const char *from, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &address.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 || ::send(fd, "\x16\x03\x01", 3, 0) != 3) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

namespace {

QByteArray digestOf(const QByteArray &bytes)
{
    platform::FileDigest digest;
    digest.add(bytes.constData(), bytes.size());
    return digest.value();
}

QByteArray offsetBytes(qint64 offset)
{
    QByteArray out(8, '\0');
    qToBigEndian(quint64(offset), out.data());
    return out;
}

} // namespace

void TestSecure::fileChecksFailClosed_data()
{
    QTest::addColumn<bool>("weSend");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("outcome"); // "from 0" / "from half" (the file went), "received", "refused"
    QTest::addColumn<QString>("error");   // the start of what our side reports
    const QString badNote = QStringLiteral("对方的文件校验信息不合规程");
    const QString mismatch = QStringLiteral("文件校验不一致");
    const QString early = QStringLiteral("对方在文件发送完之前确认已收到");
    // Our side sends, the peer receives: what the receiver says it holds is checked, never taken.
    QTest::newRow("we send, it holds nothing") << true << "plain" << "from 0" << "";
    QTest::newRow("we send, it holds the true prefix") << true << "held true" << "from half" << "";
    QTest::newRow("we send, it claims more than the file") << true << "held past end" << "from 0" << "";
    QTest::newRow("we send, it claims a wrong prefix") << true << "held wrong" << "from 0" << "";
    QTest::newRow("we send, Held twice") << true << "held twice" << "refused" << badNote;
    QTest::newRow("we send, Held after SendDat:") << true << "held late" << "refused" << badNote;
    QTest::newRow("we send, it sends From") << true << "from" << "refused" << badNote;
    QTest::newRow("we send, it confirms with another digest") << true << "wrong digest" << "refused" << mismatch;
    QTest::newRow("we send, it confirms without a digest") << true << "no digest" << "refused" << early;
    QTest::newRow("we send, it refuses with another digest") << true << "wrong digest refused" << "refused" << mismatch;
    // The peer sends, our side receives.
    QTest::newRow("it sends, as it should") << false << "plain" << "received" << "";
    QTest::newRow("it sends, data before From") << false << "data first" << "refused" << badNote;
    QTest::newRow("it sends, From past what we hold") << false << "from 5" << "refused" << badNote;
    QTest::newRow("it sends, From twice") << false << "from twice" << "refused" << badNote;
    QTest::newRow("it sends, Held") << false << "held" << "refused" << badNote;
    QTest::newRow("it sends, another digest") << false << "wrong digest" << "refused" << mismatch;
    QTest::newRow("it sends, Digest before the last byte") << false << "early digest" << "refused" << badNote;
    QTest::newRow("it sends, bytes past the size") << false << "extra data" << "refused" << badNote;
    // The peer announces a batch first: only what it announced is taken without asking.
    const QString badBatch = QStringLiteral("对方的批量发送声明不合规程");
    const QString notInBatch = QStringLiteral("对方发来的文件不在它声明的这批文件之内");
    QTest::newRow("it sends a batch, as it should") << false << "batch" << "received" << "";
    QTest::newRow("it sends a batch, more bytes than announced") << false << "batch short" << "refused" << notInBatch;
    QTest::newRow("it sends a batch, a name not announced") << false << "batch other" << "refused" << notInBatch;
    QTest::newRow("it announces a name that escapes") << false << "batch escapes" << "declined" << badBatch;
    QTest::newRow("it announces no file") << false << "batch empty" << "declined" << badBatch;
}

void TestSecure::fileChecksFailClosed()
{
    QFETCH(bool, weSend);
    QFETCH(QString, script);
    QFETCH(QString, outcome);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QByteArray data = testing::pattern(300000, 7);
    const qint64 half = data.size() / 2;
    HostilePeer hostile;
    Side we(QStringLiteral("we"), {qMakePair(QStringLiteral("hostile"), hostile.identity.fingerprint())});
    // What the peer saw, written on its thread and read once it is done.
    qint64 from = -1;
    QByteArray received;
    QByteArray answer;
    bool ourDigestCame = false;
    const auto note = [](frame::Type type, const QByteArray &payload) { return frame::frame(type, payload); };
    const auto control = [](const QByteArray &text) { return frame::frame(frame::Type::Control, text); };
    if (weSend) {
        hostile.then = [&](SSL *ssl) {
            if (!hostile.awaitFrame(ssl, frame::Type::Control))
                return; // the header
            const QByteArray truePrefix = note(frame::Type::Held, offsetBytes(half) + digestOf(data.left(half)));
            if (script == u"held true" || script == u"held twice")
                HostilePeer::write(ssl, truePrefix);
            if (script == u"held twice")
                HostilePeer::write(ssl, truePrefix);
            if (script == u"held past end")
                HostilePeer::write(ssl, note(frame::Type::Held, offsetBytes(data.size() + 1) + digestOf(data)));
            if (script == u"held wrong")
                HostilePeer::write(ssl, note(frame::Type::Held, offsetBytes(half) + QByteArray(16, 'w')));
            if (script == u"from")
                HostilePeer::write(ssl, note(frame::Type::From, offsetBytes(0)));
            HostilePeer::write(ssl, control("SendDat:"));
            if (script == u"held late")
                HostilePeer::write(ssl, truePrefix);
            while (const auto f = hostile.next(ssl)) {
                if (f->first == int(frame::Type::From))
                    from = qint64(qFromBigEndian<quint64>(f->second.constData()));
                else if (f->first == int(frame::Type::Data))
                    received += f->second;
                else if (f->first == int(frame::Type::Digest))
                    break;
            }
            const QByteArray whole = data.left(from < 0 ? 0 : from) + received;
            const QByteArray digest = script.startsWith(u"wrong digest") ? QByteArray(16, 'x') : digestOf(whole);
            if (script != u"no digest")
                HostilePeer::write(ssl, note(frame::Type::Digest, digest));
            HostilePeer::write(ssl, control(script == u"wrong digest refused" ? "SendErr:" : "HereisIt"));
        };
        const quint16 port = hostile.listen();
        hostile.run(port, HostilePeer::Approach::Resumed, frame::frame(frame::Type::Pairing, QByteArray(1, 5)), false);
        we.connector.setConnectSecurely(true);
        we.peer->Connect(QStringLiteral("127.0.0.1"), port);
        QVERIFY(testing::waitFor([&] { return we.peer->State() == 7; }));
        QVERIFY(testing::writeFile(dir.filePath("src"), data));
        we.peer->setInterval(1);
        we.peer->setBufferSize(64 * 1024);
        we.peer->setReciveFilePath(QStringLiteral("x.bin"));
        we.peer->SendFile(dir.filePath("src"));
        QVERIFY(testing::waitFor([&] { return we.peer->Busy() == platform::VariantFalse; }));
    } else {
        hostile.then = [&](SSL *ssl) {
            const QByteArray size = QByteArray::number(data.size());
            if (script.startsWith(u"batch")) {
                const qint64 files = script == u"batch empty" ? 0 : 1;
                const qint64 bytes = data.size() - (script == u"batch short" ? 1 : 0);
                const QString name = script == u"batch other" ? "other" : script == u"batch escapes" ? ".." : "f.bin";
                HostilePeer::write(ssl, note(frame::Type::Batch, sender::BatchOffer{{}, files, bytes, {name}}.payload()));
                const auto verdict = hostile.awaitFrame(ssl, frame::Type::BatchAnswer);
                if (!verdict || verdict->second != "\1") {
                    answer = "declined";
                    return;
                }
                script = QStringLiteral("plain");
            }
            HostilePeer::write(ssl, control("FileDat:f.bin|" + size + "|65536|False"));
            while (const auto f = hostile.next(ssl)) { // our Held would come first, but we hold nothing
                if (f->first == int(frame::Type::Control)) {
                    if (f->second != "SendDat:")
                        answer = f->second;
                    break;
                }
            }
            if (!answer.isEmpty())
                return;
            QByteArray script8 = script.toLatin1();
            const QByteArray data1 = note(frame::Type::Data, data.left(half));
            const QByteArray data2 = note(frame::Type::Data, data.mid(half));
            const QByteArray digest = note(frame::Type::Digest, script8 == "wrong digest" ? QByteArray(16, 'x') : digestOf(data));
            const QByteArray from0 = note(frame::Type::From, offsetBytes(0));
            QByteArray sent;
            if (script8 == "data first")
                sent = data1;
            else if (script8 == "from 5")
                sent = note(frame::Type::From, offsetBytes(5));
            else if (script8 == "from twice")
                sent = from0 + from0;
            else if (script8 == "held")
                sent = note(frame::Type::Held, offsetBytes(5) + digestOf(data.left(5)));
            else if (script8 == "early digest")
                sent = from0 + data1 + digest;
            else if (script8 == "extra data")
                sent = from0 + data1 + data2 + note(frame::Type::Data, "extra") + digest;
            else
                sent = from0 + data1 + data2 + digest;
            HostilePeer::write(ssl, sent);
            while (const auto f = hostile.next(ssl)) {
                ourDigestCame = ourDigestCame || f->first == int(frame::Type::Digest);
                if (f->first == int(frame::Type::Control)) {
                    answer = f->second;
                    break;
                }
            }
        };
        we.connector.setAccepting(SecureConnector::Accepting::Both);
        QVERIFY(QDir().mkpath(dir.filePath("in")));
        we.peer->setReceiveFolder(dir.filePath("in"));
        we.peer->setLocalPort(0);
        we.peer->Listen();
        hostile.run(quint16(we.peer->LocalPort()), HostilePeer::Approach::Resuming, QByteArray(), false);
        QVERIFY(testing::waitFor([&] { return !answer.isEmpty() || hostile.done.load(); }, 15000));
    }
    we.peer->CloseAll();
    QVERIFY(testing::waitFor([&] { return hostile.done.load(); }, 15000));
    const QString said = we.errors.join(u'|');
    if (error.isEmpty())
        QVERIFY2(we.errors.isEmpty(), qPrintable(said));
    else
        QVERIFY2(!we.errors.isEmpty() && we.errors.first().startsWith(error), qPrintable(said));
    if (outcome.startsWith(u"from")) {
        const qint64 start = outcome == u"from half" ? half : 0;
        QCOMPARE(from, start);
        QCOMPARE(received, data.mid(start)); // only the rest crossed
    } else if (outcome == u"received") {
        QCOMPARE(answer, QByteArray("HereisIt"));
        QVERIFY(ourDigestCame);
        QFile file(dir.filePath("in/f.bin"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), data);
    } else if (!weSend) {
        QCOMPARE(answer, outcome == u"declined" ? QByteArray("declined") : QByteArray("SendErr:"));
        QVERIFY(we.peer.events.of(sender::FileSenderEvent::ReciveFile).isEmpty());
        // Nothing of it is left, under its name or hidden.
        QCOMPARE(QDir(dir.filePath("in")).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
}

void TestSecure::pairedPeerGetsPastStalledOnes_data()
{
    QTest::addColumn<int>("stalled"); // from 127.0.0.2, before anything else
    QTest::addColumn<int>("burst");   // then from 125 other addresses
    QTest::newRow("eight stalled clients") << 8 << 0;
    QTest::newRow("a burst of 1,000 connections") << 4 << 1000;
}

void TestSecure::pairedPeerGetsPastStalledOnes()
{
    QFETCH(int, stalled);
    QFETCH(int, burst);
    Side office(QStringLiteral("office")), laptop(QStringLiteral("laptop"));
    QString error;
    KnownPeers(office.home.filePath("known-peers")).pin(QStringLiteral("laptop"), laptop.fingerprint(), &error);
    KnownPeers(laptop.home.filePath("known-peers")).pin(QStringLiteral("office"), office.fingerprint(), &error);
    office.connector.setAccepting(SecureConnector::Accepting::Both);
    office.peer->setLocalPort(0);
    office.peer->Listen();
    const quint16 port = quint16(office.peer->LocalPort());
    std::vector<int> held, flood;
    for (int i = 0; i < stalled; ++i)
        held.push_back(stalledClient("127.0.0.2", port));
    // The burst connects from a thread of its own while the listener takes it.
    std::atomic<bool> burstDone{burst == 0};
    std::thread burster([&] {
        for (int i = 0; i < burst; ++i) {
            const QByteArray from = "127.0.1." + QByteArray::number(1 + i % 125);
            flood.push_back(stalledClient(from.constData(), port));
        }
        burstDone = true;
    });
    QVERIFY(testing::waitFor([&] { return burstDone.load(); }, 60000));
    burster.join();
    QVERIFY(std::all_of(held.begin(), held.end(), [](int fd) { return fd >= 0; }));
    laptop.connector.setConnectSecurely(true);
    laptop.peer->Connect(QStringLiteral("127.0.0.1"), port);
    QVERIFY2(testing::waitFor([&] { return office.peer->State() == 7 && laptop.peer->State() == 7; }, 15000),
             qPrintable(laptop.errors.join(u'|')));
    QCOMPARE(laptop.secured, QStringList{"office"});
    // It got through while the stalled clients were held: none of them had run out of time.
    QVERIFY2(office.errors.filter(QStringLiteral("not set up within")).isEmpty(), qPrintable(office.errors.join(u'|')));
    for (int fd : held)
        ::close(fd);
    for (int fd : flood)
        ::close(fd);
}

void TestSecure::refusedPeers_data()
{
    QTest::addColumn<QString>("setUp");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("clientError");
    QTest::addColumn<QString>("listenerError");
    QTest::newRow("a wrong code") << "wrong code" << 1 << "pairing failed: the code is wrong, or someone is in between"
                                  << "a peer gave a wrong pairing code";
    QTest::newRow("three wrong codes spend the code")
        << "wrong code" << 3 << "pairing failed: the code is wrong, or someone is in between"
        << "a peer gave a wrong pairing code";
    QTest::newRow("no code, not paired") << "no code" << 1 << "is not paired with this side: give the pairing code"
                                         << "the peer refused: this side has no pairing code for you";
    QTest::newRow("a listener that takes no new peers") << "no pairing" << 1
                                                        << "the peer refused: this side takes no new peers now"
                                                        << "a new peer asked to pair while no pairing code stands";
    QTest::newRow("a pinned name with another key") << "key changed" << 1
                                                    << "the peer's identity changed; if it was reinstalled, forget it "
                                                       "and pair again"
                                                    << "the peer refused: this side knows another key under your name";
    QTest::newRow("a plaintext peer against secure peers only") << "plaintext" << 1 << "" <<
        "a plaintext peer was refused: this side takes secure peers only";
}

void TestSecure::refusedPeers()
{
    QFETCH(QString, setUp);
    QFETCH(int, attempts);
    QFETCH(QString, clientError);
    QFETCH(QString, listenerError);
    Side office(QStringLiteral("office"));
    // Pinned as office under another key: the one it had before it was reinstalled, say.
    Side laptop(QStringLiteral("laptop"), setUp == u"key changed" ? QList{qMakePair(QStringLiteral("office"), QByteArray(32, 'k'))}
                                                                  : QList<QPair<QString, QByteArray>>{});
    office.connector.setPairing(setUp != u"no pairing");
    QByteArray code = setUp == u"no code" ? QByteArray() : office.connector.pairingCode();
    if (setUp == u"wrong code")
        code = QByteArray::number((code.toInt() + 1) % 1000000).rightJustified(6, '0');
    if (setUp == u"no pairing")
        code = "123456";
    const QByteArray firstCode = office.connector.pairingCode();
    for (int i = 0; i < attempts; ++i) {
        office.errors.clear();
        laptop.errors.clear();
        if (setUp == u"plaintext") {
            office.connector.setAccepting(SecureConnector::Accepting::SecureOnly);
            office.peer->setLocalPort(0);
            office.peer->Listen();
            laptop.peer->socket().setTransportProvider(nullptr);
            laptop.peer->Connect(QStringLiteral("127.0.0.1"), office.peer->LocalPort());
        } else {
            QVERIFY(!connectSecurely(office, laptop, code));
        }
        QVERIFY2(testing::waitFor([&] { return !office.errors.isEmpty(); }, 15000), qPrintable(laptop.errors.join(u'|')));
        QVERIFY2(office.errors.first().contains(listenerError), qPrintable(office.errors.join(u'|')));
        if (!clientError.isEmpty()) {
            QVERIFY(testing::waitFor([&] { return !laptop.errors.isEmpty(); }, 15000));
            QVERIFY2(laptop.errors.first().contains(clientError), qPrintable(laptop.errors.join(u'|')));
        }
        QVERIFY(office.secured.isEmpty() && laptop.secured.isEmpty());
        closeBoth(office, laptop);
    }
    QCOMPARE(office.connector.knownPeers().peers().size(), 0);
    QCOMPARE(laptop.connector.knownPeers().peers().size(), setUp == u"key changed" ? 1 : 0);
    // After three wrong codes the code is spent; one wrong guess leaves it standing.
    QCOMPARE(office.connector.pairingCode(), attempts >= 3 ? QByteArray() : firstCode);
}

void TestSecure::framedMessagesFilesAndStops()
{
    Side office(QStringLiteral("office")), laptop(QStringLiteral("laptop"));
    office.connector.setPairing(true);
    QVERIFY(connectSecurely(office, laptop, office.connector.pairingCode()));
    // Two messages a moment apart stay two: a frame says where each ends.
    laptop.peer->SendMessage(QStringLiteral("one"));
    laptop.peer->SendMessage(QStringLiteral("two"));
    QVERIFY(testing::waitFor([&] { return office.peer.events.messages() == QStringList{"one", "two"}; }));
    QVERIFY(!office.peer->assemblingMessage());
    // A message while a file moves, either way, is a message; the file stays whole.
    QTemporaryDir dir;
    const QByteArray data = testing::pattern(3 * 1024 * 1024);
    QVERIFY(testing::writeFile(dir.filePath("src"), data));
    laptop.peer->setInterval(1);
    laptop.peer->setBufferSize(64 * 1024);
    laptop.peer->setReciveFilePath(dir.filePath("dst"));
    laptop.peer->SendFile(dir.filePath("src"));
    QVERIFY(testing::waitFor([&] { return office.peer->fields().DoneBytes > 0; }));
    laptop.peer->SendMessage(QStringLiteral("from the sender"));
    office.peer->SendMessage(QStringLiteral("from the receiver"));
    QVERIFY(testing::waitFor([&] { return !office.peer.events.of(sender::FileSenderEvent::ReciveFile).isEmpty(); }, 20000));
    QCOMPARE(office.peer.events.messages().last(), QStringLiteral("from the sender"));
    QCOMPARE(laptop.peer.events.messages(), QStringList{"from the receiver"});
    QFile received(dir.filePath("dst"));
    QVERIFY(received.open(QIODevice::ReadOnly));
    QCOMPARE(received.readAll(), data);
    // StopSend tells the peer, which ends its receive at once rather than after its watchdog.
    QVERIFY(testing::waitFor([&] { return laptop.peer->Busy() == platform::VariantFalse; })); // the answer came
    laptop.peer->setInterval(100); // a chunk every 100 ms: caught after the first
    laptop.peer->setReciveFilePath(dir.filePath("stopped"));
    laptop.peer->SendFile(dir.filePath("src"));
    QVERIFY(testing::waitFor([&] { return office.peer->transferState() == sender::TransferState::Receiving; }));
    laptop.peer->StopSend();
    QVERIFY(testing::waitFor([&] { return office.peer->Busy() == platform::VariantFalse; }));
    QVERIFY2(office.errors.value(0).startsWith(QStringLiteral("对方已停止发送，接收已中断")), qPrintable(office.errors.join(u'|')));
    QVERIFY(!QFile::exists(dir.filePath("stopped")));
    QCOMPARE(office.peer->partialFilePath(), QString());
}

namespace {

// A man in the middle on 127.0.0.1: ends TLS on each side with an identity of its own and
// relays what each side says to the other, pairing messages included.
class MiddleMan
{
public:
    MiddleMan(quint16 target)
        : m_identity(secure::Identity::generate())
    {
        sockaddr_in address;
        m_listener = loopbackListener(address);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, target] { relay(target); });
    }
    ~MiddleMan()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    SSL *session(SSL_CTX *context, int fd, bool server)
    {
        SSL *ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) {
            SSL_free(ssl);
            return nullptr;
        }
        return ssl;
    }
    void relay(quint16 target)
    {
        SSL_CTX *context = tls13Context(m_identity);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
        const int client = ::accept(m_listener, nullptr, nullptr);
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(target);
        SSL *inner = nullptr, *outer = nullptr;
        if (client >= 0 && ::connect(upstream, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            outer = session(context, upstream, false);
            inner = outer ? session(context, client, true) : nullptr;
        }
        char buffer[65536];
        while (inner && outer && !m_stop) {
            pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (SSL_pending(inner) == 0 && SSL_pending(outer) == 0 && ::poll(ends, 2, 100) <= 0)
                continue;
            bool open = true;
            for (auto [from, to] : {std::pair{inner, outer}, std::pair{outer, inner}}) {
                while (open && (SSL_pending(from) > 0 || ::recv(SSL_get_fd(from), buffer, 1, MSG_PEEK | MSG_DONTWAIT) > 0)) {
                    const int n = SSL_read(from, buffer, sizeof buffer);
                    open = n > 0 && SSL_write(to, buffer, n) == n;
                }
            }
            if (!open)
                break;
        }
        for (SSL *ssl : {inner, outer})
            if (ssl)
                SSL_free(ssl);
        for (int fd : {client, upstream})
            if (fd >= 0)
                ::close(fd);
        SSL_CTX_free(context);
    }

    secure::Identity m_identity;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

void TestSecure::manInTheMiddleFailsPairing()
{
    Side office(QStringLiteral("office")), laptop(QStringLiteral("laptop"));
    office.connector.setPairing(true);
    office.connector.setAccepting(SecureConnector::Accepting::Both);
    office.peer->setLocalPort(0);
    office.peer->Listen();
    // He relays every byte, yet sees other fingerprints and other channels on each side.
    MiddleMan middle(quint16(office.peer->LocalPort()));
    laptop.connector.setConnectSecurely(true);
    laptop.connector.setPairingCode(office.connector.pairingCode());
    laptop.peer->Connect(QStringLiteral("127.0.0.1"), middle.port());
    QVERIFY(testing::waitFor([&] { return !laptop.errors.isEmpty() && !office.errors.isEmpty(); }, 15000));
    QVERIFY2(laptop.errors.first().contains("the code is wrong, or someone is in between"), qPrintable(laptop.errors.join(u'|')));
    QVERIFY2(office.errors.first().contains("wrong pairing code"), qPrintable(office.errors.join(u'|')));
    QVERIFY(office.connector.knownPeers().peers().isEmpty() && laptop.connector.knownPeers().peers().isEmpty());
}

void TestSecure::kernelTlsWhereOffered()
{
    // OpenSSL hands the encryption to the kernel where it has TLS (the tls module); a socket
    // that takes the "tls" upper layer shows it has.
    sockaddr_in address;
    const int listener = loopbackListener(address);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool offered = ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::setsockopt(client, SOL_TCP, TCP_ULP, "tls", 3) == 0;
    ::close(client);
    ::close(listener);
    if (!offered)
        QSKIP("this kernel offers no kTLS (no tls module): secure connections encrypt in this process, which is the "
              "path tested and measured here");
    Side office(QStringLiteral("office")), laptop(QStringLiteral("laptop"));
    office.connector.setPairing(true);
    QVERIFY(connectSecurely(office, laptop, office.connector.pairingCode()));
    laptop.peer->SendMessage(QStringLiteral("through the kernel"));
    QVERIFY(testing::waitFor([&] { return office.peer.events.messages() == QStringList{"through the kernel"}; }));
    // A file of more than one data frame goes by sendfile, encrypted by the kernel, and arrives whole.
    QVERIFY(SecureConnector::kernelEncrypts(laptop.peer->socket().transport()));
    QTemporaryDir dir;
    const QByteArray data = testing::pattern(frame::MaxDataBytes + 12345);
    QVERIFY(testing::writeFile(dir.filePath("src"), data));
    laptop.peer->setReciveFilePath(dir.filePath("dst"));
    laptop.peer->SendFile(dir.filePath("src"));
    QVERIFY(testing::waitFor([&] { return !office.peer.events.of(sender::FileSenderEvent::ReciveFile).isEmpty(); }, 20000));
    QFile received(dir.filePath("dst"));
    QVERIFY(received.open(QIODevice::ReadOnly));
    QCOMPARE(received.readAll(), data);
}

QTEST_MAIN(TestSecure)
#include "tst_secure.moc"
