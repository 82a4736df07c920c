// The plain pieces of the connection: ICY metadata, text decoding, playlists, URL forms, podcast
// feeds, the system settings file and the network buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "stream/icy.h"
#include "stream/net_buffer.h"
#include "stream/playlist.h"
#include "stream/podcast.h"
#include "stream/stream_decoder.h"
#include "stream/system_settings.h"
#include "stream/tag_blocks.h"
#include "stream_fixtures.h"
#include "testsupport/qv_services.h"

using namespace qv::stream;
using qv::stream::testing::icyBlock;
using qv::stream::testing::icyInterleave;

// ---- ICY titles ---------------------------------------------------------------------------------

struct TitleCase {
    // meta is the raw ICY metadata text, title the bytes expected back, and found whether a
    // StreamTitle key should be reported at all.
    const char* meta;
    const char* title;
    bool found;
};

class IcyTitle : public ::testing::TestWithParam<TitleCase> {};

// found starts false, so a call that never writes it reads as not found.
TEST_P(IcyTitle, ValueEndsAtItsOwnClosingQuote) {
    bool found = false;
    EXPECT_EQ(icyStreamTitleBytes(GetParam().meta, &found), GetParam().title);
    EXPECT_EQ(found, GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IcyTitle,
    ::testing::Values(TitleCase{"StreamTitle='Artist - Song';", "Artist - Song", true},
                      // StreamUrl first: a cut at the first ';' of the text would give nothing.
                      TitleCase{"StreamUrl='http://x.example/a;b';StreamTitle='Song';", "Song", true},
                      TitleCase{"StreamTitle='Rock; Roll';StreamUrl='';", "Rock; Roll", true},
                      TitleCase{"StreamTitle='It's Third';", "It's Third", true},
                      TitleCase{"StreamTitle='';", "", true}, TitleCase{"StreamUrl='x';", "", false},
                      // A block cut off before its closing quote keeps what is there.
                      TitleCase{"StreamTitle='Cut off", "Cut off", true}, TitleCase{"", "", false}));

// The first input is already valid UTF-8 and must come back unchanged. The second holds lone high
// bytes, so it takes the fallback conversion. The isValidUtf8 cases fix which byte sequences count
// as invalid and so force that fallback.
TEST(IcyText, Utf8KeptElseReadAsWindows1252) {
    EXPECT_EQ(textFromStationBytes("Caf\xC3\xA9"), "Caf\xC3\xA9");
    EXPECT_EQ(textFromStationBytes("Caf\xE9 \x80"), "Caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));         // overlong
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));     // surrogate
    EXPECT_FALSE(isValidUtf8("\xE2\x82"));         // cut short
    EXPECT_TRUE(isValidUtf8("\xF0\x9F\x8E\xB5"));  // outside the BMP
}

// ---- ICY demultiplexing ---------------------------------------------------------------------------

class IcyDemux : public ::testing::TestWithParam<size_t> {};

TEST_P(IcyDemux, SeparatesAudioAndBlocksWhateverTheChunkSize) {
    std::string audio;
    // Values cycle with period 251, which does not divide the 1000-byte interval. Because of that,
    // a byte dropped, repeated or misplaced at a block boundary changes gotAudio.
    for (int i = 0; i < 5000; ++i) audio += static_cast<char>(i * 7 % 251);
    // Blocks are given only for entries 0 and 3, and exactly two metadata callbacks are expected,
    // so the other boundaries must produce none.
    const std::string stream = icyInterleave(audio, 1000, {{0, "StreamTitle='One';"}, {3, "StreamTitle='Two';"}});
    std::string gotAudio;
    std::vector<std::string> metas;
    // The interval passed here, 1000, must match the one used to build the stream. The audio
    // callback returns true so feeding goes on.
    IcyDemuxer d(
        1000,
        [&](const uint8_t* p, size_t n) {
            gotAudio.append(reinterpret_cast<const char*>(p), n);
            return true;
        },
        [&](const std::string& m) { metas.push_back(m); });
    const size_t chunk = GetParam();
    // min(chunk, remaining) keeps the last chunk inside the stream.
    for (size_t i = 0; i < stream.size(); i += chunk)
        ASSERT_TRUE(d.feed(reinterpret_cast<const uint8_t*>(stream.data()) + i, std::min(chunk, stream.size() - i)));
    EXPECT_EQ(gotAudio, audio);
    EXPECT_EQ(metas, (std::vector<std::string>{"StreamTitle='One';", "StreamTitle='Two';"}));
}

// Chunk 1 splits every length byte and block. Chunks 999, 1000 and 1001 put the cuts just before,
// at and after each interval edge. Chunk 100000 feeds the whole stream in one call.
INSTANTIATE_TEST_SUITE_P(Chunks, IcyDemux, ::testing::Values(1, 7, 999, 1000, 1001, 100000));

// A block cut short is not an error: feed still returns true, the 100 audio bytes before it come
// through, and no partial block is reported.
TEST(IcyDemux, LengthBytePastTheEndDeliversNoBlock) {
    // Length byte 255 (4080 bytes) but the stream ends after a few of them.
    std::string stream(100, 'a');
    // The length byte counts in units of 16, so 0xFF announces 255 × 16 = 4080 bytes, but only the
    // 18 bytes of the string follow.
    stream += '\xFF';
    stream += "StreamTitle='never";
    std::vector<std::string> metas;
    size_t audioBytes = 0;
    IcyDemuxer d(
        100,
        [&](const uint8_t*, size_t n) {
            audioBytes += n;
            return true;
        },
        [&](const std::string& m) { metas.push_back(m); });
    EXPECT_TRUE(d.feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
    EXPECT_EQ(audioBytes, 100u);
    EXPECT_TRUE(metas.empty());
}

// ---- URL forms and playlists --------------------------------------------------------------------

TEST(UrlForms, UsableUrlPodcastAndFeed) {
    EXPECT_EQ(usableUrl("http://a/b"), "http://a/b");
    // usableUrl drops the last blank-separated word: "feed podcast 1" loses "1".
    EXPECT_EQ(usableUrl("http://a/feed podcast 1"), "http://a/feed podcast");
    EXPECT_TRUE(isPodcastText("http://a/feed podcast 1"));
    // The marker word matches in any case, and an .XML ending alone also marks a feed.
    EXPECT_TRUE(isPodcastText("http://a/feed PODCAST x"));
    EXPECT_TRUE(isPodcastText("http://a/rss.XML"));
    EXPECT_FALSE(isPodcastText("http://a/live.mp3"));
    EXPECT_FALSE(isPodcastText("http://a/feed podcast"));  // one blank: the word is dropped as the last one
    // podcastFeedUrl drops both trailing words, leaving the address itself.
    EXPECT_EQ(podcastFeedUrl("http://a/feed podcast 1"), "http://a/feed");
    // The playlist extension is found in any case, before a query, and only as the last extension.
    EXPECT_TRUE(isPlaylistUrl("http://a/listen.PLS?x=1"));
    EXPECT_TRUE(isPlaylistUrl("http://a/live.mp3.m3u"));
    // An .m3u8 address is not parsed as a playlist but passes as direct, as does an upper-case MMS
    // scheme.
    EXPECT_FALSE(isPlaylistUrl("http://a/index.m3u8"));
    EXPECT_TRUE(isDirectUrl("http://a/index.m3u8"));
    EXPECT_TRUE(isDirectUrl("MMS://a/b"));
}

struct ArtCase {
    const char* url;
    const char* art;
};
class ArtworkUrl : public ::testing::TestWithParam<ArtCase> {};
TEST_P(ArtworkUrl, FromStationUrl) { EXPECT_EQ(artworkUrl(GetParam().url), GetParam().art); }
// A listen.pls path becomes playingart and keeps its query. A bare host root, with or without the
// slash or a " #comment" after it, gets "?sid=1" added. Any other path gives an empty string.
INSTANTIATE_TEST_SUITE_P(Cases, ArtworkUrl,
                         ::testing::Values(ArtCase{"http://s:8000/listen.pls", "http://s:8000/playingart"},
                                           ArtCase{"http://s:8000/Listen.PLS?sid=1", "http://s:8000/playingart?sid=1"},
                                           ArtCase{"http://s:8000/", "http://s:8000/playingart?sid=1"},
                                           ArtCase{"http://s:8000", "http://s:8000/playingart?sid=1"},
                                           ArtCase{"http://s:8000/ #comment", "http://s:8000/playingart?sid=1"},
                                           ArtCase{"http://s:8000/stream", ""}));

struct PlaylistCase {
    const char* name;
    std::string body;
    std::vector<std::string> urls;
};
// Names each parameterised case in gtest output by its name field instead of a byte dump.
void PrintTo(const PlaylistCase& c, std::ostream* os) { *os << c.name; }
class Playlist : public ::testing::TestWithParam<PlaylistCase> {};
TEST_P(Playlist, EntriesInOrder) {
    // The base URL resolves relative entries: "live.mp3" goes under /dir/ and "/root.mp3" under
    // the host root.
    EXPECT_EQ(parsePlaylist(GetParam().body, "http://h:1/dir/list.pls"), GetParam().urls);
}
// The pls case expects File1 before File2 although File2 comes first in the text, so order follows
// the entry number. The binary body passes its length, 14, because the leading NUL bytes would
// otherwise end the string at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, Playlist,
    ::testing::Values(
        PlaylistCase{"pls",
                     "[playlist]\nNumberOfEntries=2\nFile2=http://b/2\nTitle1=x\nFile1=http://a/1\nVersion=2\n",
                     {"http://a/1", "http://b/2"}},
        PlaylistCase{
            "m3u", "#EXTM3U\r\n#EXTINF:-1,Radio\r\nhttp://a/1\r\n\r\nhttps://b/2\r\n", {"http://a/1", "https://b/2"}},
        PlaylistCase{"relative", "live.mp3\n/root.mp3\n", {"http://h:1/dir/live.mp3", "http://h:1/root.mp3"}},
        PlaylistCase{"otherSchemes", "file:///etc/passwd\nftp://x/y\nhttp://ok/1\n", {"http://ok/1"}},
        PlaylistCase{"garbage", "<html><body>not a playlist</body></html>\n", {}},
        PlaylistCase{"binary", std::string("\x00\x01\x02http://a/1\n", 14), {}},
        // As stations write them: a query on a relative entry, CR-only line ends (old Mac editors),
        // an address of another host without a scheme (RFC 3986: the playlist's scheme, that host).
        PlaylistCase{"relativeWithQuery", "live.mp3?sid=1\nNumberOfEntries=1\n", {"http://h:1/dir/live.mp3?sid=1"}},
        PlaylistCase{
            "crOnly", "#EXTM3U\r#EXTINF:-1,Radio\rhttp://a/1\rlive.mp3\r", {"http://a/1", "http://h:1/dir/live.mp3"}},
        PlaylistCase{"plsCrOnly", "[playlist]\rFile1=http://a/1\rNumberOfEntries=1\r", {"http://a/1"}},
        PlaylistCase{"otherHost", "//other:8000/x.mp3\n", {"http://other:8000/x.mp3"}},
        // Blanks and characters a URL may not hold are percent-encoded; an entry with a control
        // character is unusable (and must never reach a log line as it is).
        PlaylistCase{"blanks",
                     "http://a/my stream.mp3?name=Radio One\nhttps://b/x\"y<z>.mp3\n",
                     {"http://a/my%20stream.mp3?name=Radio%20One", "https://b/x%22y%3Cz%3E.mp3"}},
        PlaylistCase{"controlCharacters",
                     "http://a/1\x1b[31m.mp3\nhttp://a/2\tx.mp3\nlive\x07.mp3\nhttp://ok/3\n",
                     {"http://ok/3"}},
        PlaylistCase{"plsControlCharacters",
                     "[playlist]\nFile1=http://a/1\x1b.mp3\nFile2=http://a/two 2.mp3\n",
                     {"http://a/two%202.mp3"}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- tag blocks inside streams -------------------------------------------------------------------

namespace {
// Writes n big-endian into `bytes` bytes using `bits` bits per byte, so bits 7 gives the ID3
// syncsafe form. be(200, 4, 7) gives 00 00 01 48, while be(200, 4) gives 00 00 00 C8.
std::string be(size_t n, int bytes, int bits = 8) {
    std::string s(static_cast<size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i) {
        s[static_cast<size_t>(i)] = static_cast<char>(n & ((1u << bits) - 1));
        n >>= bits;
    }
    return s;
}
// A text frame of ID3v2.`version` (size syncsafe in 2.4, plain in 2.3, three bytes in 2.2).
std::string id3Frame(int version, const std::string& id, char encoding, const std::string& text) {
    const std::string body = std::string(1, encoding) + text;
    // A v2.2 frame has a three-character id, a three-byte size and no flag bytes.
    if (version == 2) return id + be(body.size(), 3) + body;
    // v2.3 and v2.4 frames add two zero flag bytes after the size.
    return id + be(body.size(), 4, version == 4 ? 7 : 8) + std::string(2, '\0') + body;
}
std::string id3Tag(int version, const std::string& frames, char flags = 0) {
    // Tag header: "ID3", the major version, revision 0, the flags byte, then the frames' size,
    // always syncsafe.
    return std::string("ID3") + static_cast<char>(version) + '\0' + flags + be(frames.size(), 4, 7) + frames;
}
// Little-endian 32-bit length, as Vorbis comment blocks store them.
std::string le32(size_t n) {
    std::string s(4, '\0');
    for (size_t i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
}
}  // namespace

struct Id3Case {
    const char* name;
    std::string tag;
    TagList tags;
};
void PrintTo(const Id3Case& c, std::ostream* os) { *os << c.name; }
class Id3Tags : public ::testing::TestWithParam<Id3Case> {};
TEST_P(Id3Tags, TitleAndArtist) {
    const std::string& t = GetParam().tag;
    EXPECT_EQ(Id3TextTags(reinterpret_cast<const uint8_t*>(t.data()), t.size()), GetParam().tags);
}
const std::string kLong(200, 'x');  // a frame size whose syncsafe and plain forms differ
// substr(5) removes "ID3" (3 bytes), the version and the revision, so the flags byte comes first.
// In cutShort, the 10-byte header plus the TIT2 frame (10 + 1 + 4 = 15) make 25 bytes, so the cut
// falls right after TIT2 and TPE1 is lost. In v23Unsynchronised, flag 0x80 marks unsynchronisation
// and size 3 counts the encoding byte, FF and E0 without the inserted 00.
INSTANTIATE_TEST_SUITE_P(
    Cases, Id3Tags,
    ::testing::Values(
        Id3Case{
            "v24Utf8",
            id3Tag(4, id3Frame(4, "TPE1", 3, "Artist") + id3Frame(4, "TXXX", 3, "x") + id3Frame(4, "TIT2", 3, "Song")),
            {{"title", "Song"}, {"artist", "Artist"}}},
        // Demuxers that take a metadata unit header off timed ID3 cut "ID3" and the version.
        Id3Case{"v24HeaderCut", id3Tag(4, id3Frame(4, "TIT2", 3, "Song")).substr(5), {{"title", "Song"}}},
        Id3Case{"v23HeaderCutLongFrame", id3Tag(3, id3Frame(3, "TIT2", 0, kLong)).substr(5), {{"title", kLong}}},
        Id3Case{"v23Utf16Bom",
                id3Tag(3, id3Frame(3, "TIT2", 1, std::string("\xFF\xFE\xC4\x00r\x00\x3D\xD8\xB5\xDE", 10))),
                {{"title", "\xC3\x84r\xF0\x9F\x9A\xB5"}}},
        Id3Case{"v24Utf16BeSeveralValues",
                id3Tag(4, id3Frame(4, "TPE1", 2, std::string("\0A\0\0\0B", 6))),
                {{"artist", "A/B"}}},
        // Latin-1 keeps its bytes: the connection reads them by the rule for station texts.
        Id3Case{"v22Latin1",
                id3Tag(2, id3Frame(2, "TT2", 0, "Caf\xE9") + id3Frame(2, "TP1", 0, "Band")),
                {{"title", "Caf\xE9"}, {"artist", "Band"}}},
        // Unsynchronisation: a 0x00 after each 0xFF on the wire, not counted in the frame size.
        Id3Case{"v23Unsynchronised",
                id3Tag(3, "TIT2" + be(3, 4) + std::string("\0\0\0\xFF\x00\xE0", 6), '\x80'),
                {{"title", "\xFF\xE0"}}},
        Id3Case{"cutShort",
                id3Tag(4, id3Frame(4, "TIT2", 3, "Song") + id3Frame(4, "TPE1", 3, "Artist")).substr(0, 25),
                {{"title", "Song"}}},
        Id3Case{"notAFrame", id3Tag(4, "\x01\x02\x03\x04\x7F\x7F\x7F\x7F\0\0"), {}}, Id3Case{"empty", "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

// Layout: vendor length and vendor, entry count 3, then length-prefixed entries. "noSign" has no
// '=' and is skipped. The value splits at the first '=', giving "b=c". "trailing" lies past the
// third entry and is ignored.
TEST(VorbisComments, EntriesUntilTheBlockEnds) {
    const std::string block =
        le32(6) + "vendor" + le32(3) + le32(7) + "TITLE=a" + le32(6) + "noSign" + le32(10) + "ARTIST=b=c" + "trailing";
    const auto* p = reinterpret_cast<const uint8_t*>(block.data());
    EXPECT_EQ(VorbisCommentTags(p, block.size()), (TagList{{"TITLE", "a"}, {"ARTIST", "b=c"}}));
    // An entry longer than what is left ends the list; a vendor longer than the block gives nothing.
    EXPECT_EQ(VorbisCommentTags(p, block.size() - 14), (TagList{{"TITLE", "a"}}));
    const std::string badVendor = le32(1000) + "vendor";
    // A vendor length of 1000 with only 6 bytes after it gives an empty list.
    EXPECT_TRUE(VorbisCommentTags(reinterpret_cast<const uint8_t*>(badVendor.data()), badVendor.size()).empty());
}

// ---- podcast feeds ------------------------------------------------------------------------------

TEST(PodcastFeed, NewestDatedEnclosureWins) {
    // The item with the latest date has no enclosure and must be passed over. The undated item is
    // ignored while dated ones exist. The winner is not the last item, so file order alone would
    // give a different answer.
    const std::string feed = R"(<?xml version="1.0"?><rss><channel><title>The Show</title>
      <item><title>Old</title><pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate><enclosure url="http://x/old.mp3"/></item>
      <item><title>Undated</title><enclosure url="http://x/undated.mp3"/></item>
      <item><title>Newest</title><pubDate>Wed, 06 Mar 2024 08:30:00 +0100</pubDate><enclosure url="http://x/new.mp3"/></item>
      <item><title>Middle</title><pubDate>Sat, 02 Mar 2024 10:00:00 GMT</pubDate><enclosure url="http://x/mid.mp3"/></item>
      <item><title>No enclosure</title><pubDate>Fri, 01 Nov 2024 10:00:00 GMT</pubDate></item>
    </channel></rss>)";
    const PodcastChoice c = ChoosePodcastEpisode(feed);
    EXPECT_EQ(c.ChannelTitle, "The Show");
    EXPECT_EQ(c.ItemTitle, "Newest");
    EXPECT_EQ(c.EnclosureUrl, "http://x/new.mp3");
}

TEST(PodcastFeed, TitlesAfterTheEnclosureBelongToTheirItem) {
    // Feeds that put the enclosure before the item's title (and a second title, such as an
    // itunes:title, after it): the channel keeps its title, the episode gets its own.
    const std::string dated = R"(<rss><channel><title>The Show</title>
      <item><pubDate>Wed, 06 Mar 2024 08:30:00 GMT</pubDate><enclosure url="http://x/new.mp3"/>
        <title>Newest</title><itunes:title>Newest (iTunes)</itunes:title></item>
      <item><title>Old</title><pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate><enclosure url="http://x/old.mp3"/></item>
    </channel></rss>)";
    PodcastChoice c = ChoosePodcastEpisode(dated);
    EXPECT_EQ(c.ChannelTitle, "The Show");
    EXPECT_EQ(c.ItemTitle, "Newest");
    EXPECT_EQ(c.EnclosureUrl, "http://x/new.mp3");
    // Undated items: the last enclosure, with the title of its own item.
    const std::string undated = R"(<rss><channel><title>The Show</title>
      <item><enclosure url="http://x/a.mp3"/><title>A</title></item>
      <item><enclosure url="http://x/b.mp3"/><title>B</title></item></channel></rss>)";
    // c is reused; each call returns a whole new PodcastChoice.
    c = ChoosePodcastEpisode(undated);
    EXPECT_EQ(c.ChannelTitle, "The Show");
    EXPECT_EQ(c.ItemTitle, "B");
    EXPECT_EQ(c.EnclosureUrl, "http://x/b.mp3");
}

TEST(PodcastFeed, DamagedFeedsGiveWhatCameBeforeTheDamage) {
    // head stops inside the first item, so each call below adds its own ending or damage.
    const std::string head = R"(<rss><channel><title>S</title><item><title>A</title><enclosure url="http://x/a.mp3"/>)";
    // Undated only: the last enclosure seen.
    EXPECT_EQ(ChoosePodcastEpisode(head + "</item></channel></rss>").EnclosureUrl, "http://x/a.mp3");
    // Truncated in the middle of the next item.
    EXPECT_EQ(ChoosePodcastEpisode(head + "</item><item><title>B</tit").EnclosureUrl, "http://x/a.mp3");
    std::string binary(4096, '\0');
    // A byte pattern with no markup, which must give an empty enclosure rather than a failure.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 % 256);
    EXPECT_EQ(ChoosePodcastEpisode(binary).EnclosureUrl, "");
    EXPECT_EQ(ChoosePodcastEpisode("").EnclosureUrl, "");
}

// ---- system settings ----------------------------------------------------------------------------

TEST(SystemSettings, UserAgentFromIniElseDefault) {
    const auto dir = qv::testing::makeTempDir("qv_sysini");
    const auto path = (dir / "system.ini").string();
    // The file does not exist yet, so the built-in default is returned.
    EXPECT_EQ(IniSystemSettings(path).streamUserAgent(), "Tidewell");
    // The key is found in [system] although written in lower case with blanks around key and
    // value. The same key in [Other] and the ';' comment line are not used.
    std::ofstream(path) << "; shared\n[Other]\nStreamUserAgent=wrong\n[system]\n streamuseragent = Test Agent/1.0 \n";
    EXPECT_EQ(IniSystemSettings(path).streamUserAgent(), "Test Agent/1.0");
    std::filesystem::remove_all(dir);
}

// ---- network buffer -----------------------------------------------------------------------------

TEST(NetBuffer, TwoThreadsPassEveryByteInOrderThroughASmallRing) {
    // Writes of 777 bytes and reads of 512 don't divide 1000, so the ring wraps at changing
    // offsets.
    NetBuffer buf(1000);
    constexpr size_t kTotal = 3'000'000;
    std::thread writer([&] {
        std::vector<uint8_t> chunk(777);
        size_t pos = 0;
        while (pos < kTotal) {
            const size_t n = std::min(chunk.size(), kTotal - pos);
            // The value depends on the absolute position modulo 253, so a lost or repeated byte
            // shifts everything after it.
            for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((pos + i) % 253);
            ASSERT_TRUE(buf.write(chunk.data(), n));
            pos += n;
        }
        // finish() lets read return 0 once the remaining bytes are drained, which ends the loop
        // below.
        buf.finish();
    });
    size_t pos = 0;
    bool inOrder = true;
    uint8_t in[512];
    long n;
    while ((n = buf.read(in, sizeof in)) > 0) {
        for (long i = 0; i < n; ++i)
            inOrder = inOrder && in[i] == static_cast<uint8_t>((pos + static_cast<size_t>(i)) % 253);
        pos += static_cast<size_t>(n);
        // Checked after every read, while the writer may still be adding data.
        EXPECT_LE(buf.buffered(), buf.capacity());
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(pos, kTotal);
    // downloaded counts bytes written and consumed bytes read; both must reach the full 3 000 000.
    EXPECT_EQ(buf.downloaded(), kTotal);
    EXPECT_EQ(buf.consumed(), kTotal);
}

TEST(NetBuffer, AbortWakesAWaitingWriterAndReader) {
    // Ten bytes of capacity make the 100-byte write block until abort, and abort makes write
    // return false.
    NetBuffer buf(10);
    std::thread writer([&] {
        const std::string s(100, 'x');
        EXPECT_FALSE(buf.write(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    });
    NetBuffer empty(10);
    std::thread reader([&] {
        uint8_t b[4];
        // A read on a buffer that is neither written nor finished blocks, and after abort returns
        // -1.
        EXPECT_EQ(empty.read(b, sizeof b), -1);
    });
    // Gives both threads time to block before abort is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    buf.abort();
    empty.abort();
    writer.join();
    reader.join();
}

namespace {

// Scans /proc/self/maps, which lists the files mapped into this process, for any line containing
// name.
bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

// A canonical 16-bit PCM WAV file in memory.
std::string wavBytes(int rate, int channels, const std::vector<int16_t>& samples) {
    std::string w;
    const auto u32 = [&w](uint32_t v) { w.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&w](uint16_t v) { w.append(reinterpret_cast<const char*>(&v), 2); };
    const auto data = static_cast<uint32_t>(samples.size() * 2);
    w += "RIFF";
    // The RIFF size is the file size minus the 8 bytes of "RIFF" and itself: 36 header bytes plus
    // the data.
    u32(36 + data);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate));
    // Byte rate and then block align for 16-bit samples: rate × channels × 2 and channels × 2.
    u32(static_cast<uint32_t>(rate * channels * 2));
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    w += "data";
    u32(data);
    w.append(reinterpret_cast<const char*>(samples.data()), data);
    return w;
}

}  // namespace

// The decoder lives in a module of its own: nothing of FFmpeg is in the process until the first
// decoder is made, and then it decodes what it is given.
TEST(DecoderModule, LoadedOnFirstUseAndDecodes) {
    // Checked only while no decoder exists yet, since an earlier test in the same process may
    // already have loaded the module.
    if (!DecoderModuleLoaded()) {
        EXPECT_FALSE(mapped("libavcodec")) << "FFmpeg mapped before any decoder was made";
    }
    std::atomic<bool> stop{false};
    std::string why;
    auto dec = CreateStreamDecoder(stop, &why);
    ASSERT_TRUE(dec) << why;
    EXPECT_TRUE(DecoderModuleLoaded());
    EXPECT_TRUE(mapped("libavcodec"));

    // 4410 frames of two channels, 0.1 s at 44100 Hz. Magnitudes reach at most 99 × 300 = 29700,
    // inside int16, with opposite signs on the two channels.
    std::vector<int16_t> samples(2 * 4410);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>((i % 2 ? -1 : 1) * (i / 2 % 100) * 300);
    const std::string wav = wavBytes(44100, 2, samples);
    size_t pos = 0;
    const auto read = [&](uint8_t* buf, size_t size) -> long {
        // Returns 0 once the WAV bytes are used up, which signals end of input.
        const size_t n = std::min(size, wav.size() - pos);
        std::memcpy(buf, wav.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    };
    ASSERT_EQ(dec->openReader(read, "wav"), 0);
    EXPECT_EQ(dec->sampleRate(), 44100);
    EXPECT_EQ(dec->channels(), 2);
    std::vector<float> out;
    const auto sink = [&](const float* data, size_t frames) {
        // frames counts sample pairs, so two floats are copied per frame.
        out.insert(out.end(), data, data + frames * 2);
        return true;
    };
    // decodeNext returns false at the end of input; the comments callback is not needed here.
    while (dec->decodeNext(sink, [](const Comments&) {})) {
    }
    ASSERT_EQ(out.size(), samples.size());
    // Each float must equal sample / 32768 exactly, e.g. 29700 gives about 0.9064.
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_FLOAT_EQ(out[i], samples[i] / 32768.0f) << i;

    std::string junk(8192, 'x');
    // pos is shared with the first reader and must restart at 0 for the junk input.
    pos = 0;
    // Created without the why pointer, which this call allows.
    auto bad = CreateStreamDecoder(stop);
    ASSERT_TRUE(bad);
    // Bytes that form no known format, with an empty format hint, must make openReader return 41
    // instead of 0.
    EXPECT_EQ(bad->openReader(
                  [&](uint8_t* buf, size_t size) -> long {
                      const size_t n = std::min(size, junk.size() - pos);
                      std::memcpy(buf, junk.data() + pos, n);
                      pos += n;
                      return static_cast<long>(n);
                  },
                  ""),
              41);
}
