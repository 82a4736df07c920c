#pragma once
// Podcast feeds: the newest dated enclosure of an RSS feed is what the connection plays.
// Uses Qt Core (QXmlStreamReader) for the scan and curl_getdate for the dates.

#include <atomic>
#include <string>

namespace qv::stream {

struct PodcastChoice {
    std::string ChannelTitle;
    std::string ItemTitle;
    std::string EnclosureUrl;  // empty when the feed has no enclosure
};

// Picks from a feed document: the item with the latest pubDate that has an enclosure; items
// without a date or enclosure are never chosen by date. Without any dated item the last
// enclosure seen is taken, with the title current at that point. An episode's title is the first
// title of its item, also when it stands after the enclosure; only titles outside items name the
// channel. A truncated, binary or otherwise broken document gives what was read before the
// damage. Any thread.
PodcastChoice ChoosePodcastEpisode(const std::string& Feed);

// Fetches the feed with userAgent (empty: kDefaultStreamUserAgent; at most 20 MiB, time-outs 15 s;
// HTTP errors give an empty document) and chooses from it. `stop` ends the download within a
// fraction of a second. Blocks.
PodcastChoice ResolvePodcastFeed(const std::string& FeedUrl, const std::string& userAgent,
                                 const std::atomic<bool>* stop = nullptr);

inline constexpr size_t kFeedLimit = 0x1400000;     // 20 MiB
inline constexpr size_t kArtworkLimit = 0x1000000;  // 16 MiB

}  // namespace qv::stream
