// The pieces of secure connections that need no connection: CPace against the draft's
// ristretto255 test vectors, the frame codec, this user's identity and the known peers.

#include "cpace.h"
#include "framecodec.h"
#include "identity.h"
#include "knownpeers.h"

#include <QCryptographicHash>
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

int permissionsOf(const QString &path)
{
    return int(QFileInfo(path).permissions() & 0x0777);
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
    void identityIsKeptAndNeverReplacedSilently();
    void knownPeersArePinnedAndForgotten();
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
    QTest::newRow("an unknown type") << hex("0600000000") << 2 << 0 << 0;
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

void TestSecure::knownPeersArePinnedAndForgotten()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("config/velmora/known-peers");
    const QByteArray office(32, '\x3f'), laptop(32, '\x11');
    KnownPeers peers(path);
    QString error;
    QVERIFY(peers.load(&error)); // no file yet: nobody
    peers.pin(QStringLiteral("office"), office);
    peers.pin(QStringLiteral("laptop"), laptop);
    peers.pin(QStringLiteral("office 2"), office); // paired again: one entry, the new name
    QVERIFY2(peers.save(&error), qPrintable(error));
    QCOMPARE(permissionsOf(path), 0x0600);
    KnownPeers read(path);
    QVERIFY(read.load(&error));
    QCOMPARE(read.peers().size(), 2);
    QCOMPARE(read.find(office)->name, QStringLiteral("office 2"));
    QVERIFY(read.find(office)->paired.isValid());
    QCOMPARE(read.forget(QStringLiteral("laptop")), 1);
    QCOMPARE(read.forget(Identity::shown(office)), 1);
    QCOMPARE(read.forget(QStringLiteral("nobody")), 0);
    QVERIFY(read.peers().isEmpty());
    QFile damaged(path);
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("[{\"fingerprint\": \"xyz\"}]");
    damaged.close();
    QVERIFY(!read.load(&error));
    QCOMPARE(error, QStringLiteral("the known peers in %1 are damaged").arg(path));
}

QTEST_GUILESS_MAIN(TestSecure)
#include "tst_secure.moc"
