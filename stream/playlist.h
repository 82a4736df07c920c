#pragma once
// URL forms the connection accepts and the playlists it resolves itself. Plain functions.

#include <string>
#include <vector>

namespace qv::stream {

// The URL of a source text: a text with a blank loses everything from its last blank on, and the
// rest is trimmed ("http://x/feed podcast 1" → "http://x/feed podcast").
std::string usableUrl(const std::string& text);
// A podcast feed: the word between the last two blanks is "podcast" (any case), or the usable URL
// ends with ".xml" (any case).
bool isPodcastText(const std::string& text);
// The feed URL of a podcast text: the usable URL without a trailing " podcast" (any case).
std::string podcastFeedUrl(const std::string& text);

// Playlists resolved by the connection: .pls and .m3u (not .m3u8, which is HLS).
bool isPlaylistUrl(const std::string& url);
bool isPlaylistContentType(const std::string& contentType);
// Streams libavformat opens itself: HLS (.m3u8) and mms/mmsh/mmst.
bool isDirectUrl(const std::string& url);

// The stream URLs of a playlist body in their order (PLS FileN= entries sorted by N; M3U lines that
// are not comments), with lines ended by LF, CR LF or CR alone. Entries relative to baseUrl are
// resolved against it ("//host/x" takes only its scheme); entries that are not http(s), mms or a
// relative path are dropped, as is anything that is not text. Blanks and characters a URL may not
// hold are percent-encoded in absolute entries; an entry with a control character is dropped.
std::vector<std::string> parsePlaylist(const std::string& body, const std::string& baseUrl);

// Shoutcast v2 artwork address for a station URL ("" when there is none to try): the URL cut at
// " #"; listen.pls (any case) replaced by playingart; else a URL ending in "/", "\" or a digit
// gets "/playingart?sid=1" (no second slash).
std::string artworkUrl(const std::string& url);

}  // namespace qv::stream
