/*
 * Chooses the episode a podcast feed offers in one pass of QXmlStreamReader over the document, and
 * fetches a feed to do so. ChoosePodcastEpisode tracks whether it is outside items, inside an item
 * or inside the item already chosen, together with the current candidate's URL, title and date and
 * a fallback of the last enclosure seen. ResolvePodcastFeed only downloads and hands the body
 * over.
 */
#include "stream/podcast.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include "stream/curl_util.h"

namespace qv::stream {

namespace {
bool isName(const QXmlStreamReader& x, const char* name) {
    return x.name().compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// Element text without throwing on bad markup (the reader records the error instead).
QString textOf(QXmlStreamReader& x) { return x.readElementText(QXmlStreamReader::IncludeChildElements).trimmed(); }
}  // namespace

PodcastChoice ChoosePodcastEpisode(const std::string& Feed) {
    PodcastChoice best;
    QXmlStreamReader x(QByteArray::fromRawData(Feed.data(), static_cast<qsizetype>(Feed.size())));
    // Zero means nothing is chosen by date yet; only a candidate dated strictly later replaces the
    // choice, so of two items with the same date the first one stays.
    int64_t bestDate = 0;
    std::string lastUrl, lastUrlTitle;
    bool inItem = false;
    // The rest of the item just chosen: its elements no longer make candidates, but a title
    // there is still the episode's (feeds that put the enclosure first), never the channel's.
    bool inChosenItem = false;
    bool lastUrlInItem = false;  // the last enclosure seen belongs to the item being read
    std::string candUrl, candTitle;
    int64_t candDate = 0;
    while (!x.atEnd() && !x.hasError()) {
        const auto tok = x.readNext();
        if (tok == QXmlStreamReader::StartElement) {
            if (!inItem && !inChosenItem && isName(x, "item")) {
                inItem = true;
                lastUrlInItem = false;
                candUrl.clear();
                candTitle.clear();
                candDate = 0;
                continue;
            }
            if (inChosenItem) {
                if (isName(x, "title")) {
                    // textOf reads to the element's end, so the loop never sees the title's end
                    // element.
                    const std::string t = textOf(x).toStdString();
                    if (best.ItemTitle.empty()) best.ItemTitle = t;
                    if (lastUrlInItem && lastUrlTitle.empty()) lastUrlTitle = t;
                }
                continue;
            }
            if (!inItem) {
                // Every title outside items overwrites the one before it, so the last such title
                // names the channel.
                if (isName(x, "title")) best.ChannelTitle = textOf(x).toStdString();
                continue;
            }
            if (isName(x, "enclosure")) {
                candUrl = x.attributes().value(QLatin1String("url")).toString().trimmed().toStdString();
                if (!candUrl.empty()) {
                    lastUrl = candUrl;
                    lastUrlTitle = candTitle;
                    lastUrlInItem = true;
                }
            } else if (isName(x, "pubDate")) {
                const std::string d = textOf(x).toStdString();
                const time_t t = curl_getdate(d.c_str(), nullptr);
                // curl_getdate gives -1 for text it cannot parse; that, and any time at or before
                // the epoch, counts as no date.
                candDate = t > 0 ? static_cast<int64_t>(t) : 0;
            } else if (isName(x, "title")) {
                candTitle = textOf(x).toStdString();
                if (lastUrlInItem && lastUrlTitle.empty()) lastUrlTitle = candTitle;
            }
            // Checked after every element of the item, so the item is chosen as soon as it has
            // both a URL and a date, in either order; the rest of it then only supplies a missing
            // title.
            if (candDate != 0 && !candUrl.empty() && candDate > bestDate) {
                bestDate = candDate;
                best.EnclosureUrl = candUrl;
                best.ItemTitle = candTitle;
                inItem = false;
                inChosenItem = true;
            }
        } else if (tok == QXmlStreamReader::EndElement && (inItem || inChosenItem) && isName(x, "item")) {
            inItem = false;
            inChosenItem = false;
            lastUrlInItem = false;
        }
    }
    // No dated item had an enclosure: the last enclosure with a non-empty URL is played.
    if (best.EnclosureUrl.empty() && !lastUrl.empty()) {
        best.EnclosureUrl = lastUrl;
        best.ItemTitle = lastUrlTitle;
    }
    return best;
}

PodcastChoice ResolvePodcastFeed(const std::string& FeedUrl, const std::string& userAgent,
                                 const std::atomic<bool>* stop) {
    HttpGetOptions o;
    o.userAgent = userAgent;
    o.limit = kFeedLimit;
    o.connectTimeoutMs = 15000;
    o.timeoutMs = 60000;
    o.stop = stop;
    const HttpGetResult r = httpGet(FeedUrl, o);
    // The body is still scanned when the transfer failed only because it was cut short; other
    // failures and HTTP statuses of 400 or above give an empty choice.
    if (r.rc != CURLE_OK && !r.truncated) return {};
    if (r.status >= 400) return {};
    return ChoosePodcastEpisode(r.body);
}

}  // namespace qv::stream
