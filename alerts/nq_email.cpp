/*
 * Implements both mail transports on libcurl easy handles, with the text and encoding helpers they
 * are built from. SendMailSmtp checks every address first, then builds one message per recipient
 * with buildMessage and uploads it through readUpload on a single handle. SendMailService puts the
 * URL-encoded fields into one GET and keeps only the last status line and a byte count of the
 * answer through its callbacks. Both take their handle and error buffer from MailCurl and their
 * TLS and time-out options from setCommonOptions, and turn every failure into an EMailError.
 */
#include "nq_email.h"

#include <curl/curl.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <QUuid>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace qv::alerts {

namespace {

// ---- libcurl owners ---------------------------------------------------------------------------

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A string list for libcurl; curl_slist_append returns the (possibly new) head, or null when it
// could not allocate, in which case the old list is still ours.
void slistAppend(CurlSlist& list, const std::string& item) {
    curl_slist* head = curl_slist_append(list.get(), item.c_str());
    if (!head) throw EMailError(QStringLiteral("Out of memory while preparing the mail."));
    (void)list.release();
    // The old head, released just above, is now part of the list that head starts, so reset must
    // not free it; the owner takes the whole list through the new head.
    list.reset(head);
}

// One easy handle with its error buffer; the buffer must live as long as the handle uses it.
class MailCurl {
public:
    MailCurl() {
        static std::once_flag once;
        // curl_global_init has to run once before the first easy handle; call_once lets whichever
        // worker thread comes first run it while any other waits.
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        easy_.reset(curl_easy_init());
        if (!easy_) throw EMailError(QStringLiteral("The mail transfer could not be set up (libcurl)."));
        // libcurl writes its detailed message into error_ during transfers, so the buffer lives in
        // the same object as the handle.
        curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, error_.data());
        curl_easy_setopt(easy_.get(), CURLOPT_NOSIGNAL, 1L);
    }
    CURL* get() const { return easy_.get(); }

    // The error text of the last transfer: libcurl's detailed message when it wrote one.
    QString errorText(CURLcode rc) const {
        // An empty buffer means libcurl left no detail for this transfer, so the generic text for
        // rc is used.
        const char* text = error_[0] != '\0' ? error_.data() : curl_easy_strerror(rc);
        return QString::fromUtf8(text).trimmed();
    }
    CURLcode perform() {
        // Cleared before every transfer because SendMailSmtp performs several on one handle; text
        // left from an earlier recipient would otherwise show for a later failure.
        error_[0] = '\0';
        return curl_easy_perform(easy_.get());
    }

private:
    // Declared before easy_, so it is destroyed after the handle that points at it; zero-filled,
    // so errorText reads empty before any transfer.
    std::array<char, CURL_ERROR_SIZE + 1> error_{};
    CurlEasy easy_;
};

// Options every mail transfer shares: TLS 1.2 at least, the peer's certificate and name checked
// against the system store or the configured CA file, the test hooks of MailOptions.
void setCommonOptions(CURL* h, const MailSystemSettings& sys, const MailOptions& opts, const CurlSlist& connectTo) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!sys.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, sys.CAFile.c_str());
    // A zero time-out would mean libcurl's default, so values of 0 or below become 1 ms.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, opts.ConnectTimeoutMs));
    // libcurl uses this list without copying it, so the caller keeps connectTo alive through
    // perform.
    if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
}

CurlSlist makeConnectTo(const MailOptions& opts) {
    CurlSlist list;
    for (const std::string& entry : opts.ConnectTo) slistAppend(list, entry);
    return list;
}

// ---- message text ------------------------------------------------------------------------------

// Text that can go into a header as it is: printable ASCII with nothing a reader would take for
// the start of an encoded word.
bool isPlainPrintableAscii(const QByteArray& s) {
    // A tab, any non-ASCII byte of the UTF-8 form or a "=?" anywhere sends the text to
    // encodedWords.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }) && !s.contains("=?");
}

// CR and LF become blanks so that a header value can never start a header of its own.
QString singleLine(QString s) {
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s;
}

// RFC 2047 B encoding: encoded words of at most 75 characters ("=?UTF-8?B?" + 60 base64
// characters + "?=" carry 45 bytes), each holding whole UTF-8 characters, folded onto
// continuation lines.
QByteArray encodedWords(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    constexpr qsizetype kBytesPerWord = 45;
    QByteArray out;
    qsizetype pos = 0;
    while (pos < utf8.size()) {
        // For 100 bytes of ASCII the words carry 45, 45 and 10 bytes; 45 bytes make exactly 60
        // base64 characters, so a word is at most 75 characters.
        qsizetype end = std::min(pos + kBytesPerWord, utf8.size());
        // Back off to the start of a character: UTF-8 continuation bytes are 10xxxxxx.
        while (end < utf8.size() && end > pos && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
        if (!out.isEmpty()) out += "\r\n ";
        out += "=?UTF-8?B?" + utf8.mid(pos, end - pos).toBase64() + "?=";
        pos = end;
    }
    return out;
}

QByteArray headerText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return isPlainPrintableAscii(utf8) ? utf8 : encodedWords(text);
}

QByteArray displayName(const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    if (!isPlainPrintableAscii(utf8)) return encodedWords(name);
    QByteArray quoted = "\"";
    for (const char c : utf8) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// RFC 5322 date in local time with its offset, in English whatever the locale.
QByteArray rfc5322Date() {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // tm_gmtoff is seconds east of UTC; five and a half hours west gives -330 minutes, written as
    // -0530.
    const long offsetMin = t.tm_gmtoff / 60;
    const long absMin = offsetMin < 0 ? -offsetMin : offsetMin;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[t.tm_wday % 7], t.tm_mday,
                  kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, offsetMin < 0 ? '-' : '+',
                  absMin / 60, absMin % 60);
    return buf;
}

// This machine's name, reduced to what a host name may hold, for EHLO and Message-IDs.
std::string localHostName() {
    char buf[256] = {};
    // The buffer is zero-filled and gethostname may use one byte less, so the name always ends in
    // a zero even when cut short; on failure it is empty and "localhost" is used.
    if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
    std::string name;
    for (const char* p = buf; *p; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
            name += c;
    }
    return name.empty() ? std::string("localhost") : name;
}

// The body: one line break form (CRLF) throughout, 7bit when ASCII, else base64 in lines of 76.
struct BodyPart {
    QByteArray encoding;
    QByteArray text;
};
BodyPart encodeBody(const QString& body) {
    QString lines = body;
    // The order matters: CRLF to LF first, then lone CR to LF, then every LF to CRLF, so
    // "a\r\nb\rc" becomes "a\r\nb\r\nc"; turning LF into CRLF first would leave stray CRs.
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    lines.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    // The added CRLF ends the last line, so the message ends in a line break even when the body
    // does not.
    const QByteArray utf8 = lines.toUtf8() + "\r\n";
    const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) {
        return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\r' || c == '\n';
    });
    if (ascii) return {"7bit", utf8};
    const QByteArray b64 = utf8.toBase64();
    QByteArray out;
    for (qsizetype i = 0; i < b64.size(); i += 76) out += b64.mid(i, 76) + "\r\n";
    return {"base64", out};
}

QByteArray buildMessage(const QString& subject, const QString& to, const QString& body, const QString& fromName,
                        const QString& fromEmail) {
    const QString name = singleLine(fromName).trimmed();
    const QByteArray from = fromEmail.toUtf8();
    // lastIndexOf gives -1 without an @, and mid(0) is then the whole address, which is why the
    // next line also checks contains.
    QByteArray domain = from.mid(from.lastIndexOf('@') + 1);
    // The domain is only used in the Message-ID; an address ending in @ also falls back to the
    // host name.
    if (!from.contains('@') || domain.isEmpty()) domain = QByteArray::fromStdString(localHostName());
    const BodyPart part = encodeBody(body);

    QByteArray m;
    m += "From: " + (name.isEmpty() ? QByteArray() : displayName(name) + ' ') + '<' + from + ">\r\n";
    m += "To: <" + to.toUtf8() + ">\r\n";
    m += "Subject: " + headerText(singleLine(subject)) + "\r\n";
    m += "Date: " + rfc5322Date() + "\r\n";
    m += "Message-ID: <" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1() + '@' + domain + ">\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    m += "Content-Transfer-Encoding: " + part.encoding + "\r\n";
    m += "\r\n";
    m += part.text;
    return m;
}

// An address goes into SMTP commands and headers as it is: nothing that could end a command or
// a header, close the angle brackets or hide a second address.
void checkAddress(const QString& address) {
    // Rejects empty addresses, control characters, DEL, blanks of any kind (isSpace covers
    // non-ASCII spaces too) and angle brackets; "a b@x" or "a@x>" throws.
    const bool bad = address.isEmpty() || std::any_of(address.begin(), address.end(), [](QChar c) {
                         const char16_t u = c.unicode();
                         return u < 0x20 || u == 0x7f || u == ' ' || u == '<' || u == '>' || c.isSpace() ||
                                c.category() == QChar::Other_Control;
                     });
    if (!bad) return;
    QString shown = address;  // control characters would garble the message where it is shown
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
    throw EMailError(QStringLiteral("The e-mail address \"%1\" is not valid.").arg(shown));
}

struct Upload {
    // Points at the current recipient's message; SendMailSmtp resets it to the next message with
    // pos 0 before each transfer.
    const QByteArray* data = nullptr;
    qsizetype pos = 0;
};

// libcurl's read callback: copies as much as fits into buffer and returns 0 once pos reaches the
// end, which tells libcurl the upload is complete.
size_t readUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    const size_t left = static_cast<size_t>(up->data->size() - up->pos);
    const size_t n = std::min(left, size * count);
    std::memcpy(buffer, up->data->constData() + up->pos, n);
    up->pos += static_cast<qsizetype>(n);
    return n;
}

QString serverName(const QString& server, int port) { return server + QLatin1Char(':') + QString::number(port); }

// ---- web service -------------------------------------------------------------------------------

struct ServiceReply {
    std::string statusLine;
    size_t received = 0;
    bool limitReached = false;
};

constexpr size_t kServiceReplyLimit = 64 * 1024;

// Called once per header line; returning any count other than n would make libcurl abort the
// transfer.
size_t onServiceHeader(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<ServiceReply*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    // After a redirect the next response's status line replaces the previous one.
    if (line.rfind("HTTP/", 0) == 0) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        reply->statusLine = line;
    }
    return n;
}

size_t onServiceBody(char*, size_t size, size_t count, void* user) {
    auto* reply = static_cast<ServiceReply*>(user);
    reply->received += size * count;
    // Once more than 64 KiB has come, returning 0 makes perform end with CURLE_WRITE_ERROR, and
    // limitReached lets SendMailService tell that from a real failure.
    if (reply->received > kServiceReplyLimit) {
        reply->limitReached = true;
        return 0;  // ends the transfer; the service has answered and its text is not needed
    }
    return size * count;
}

}  // namespace

QString MailSystemSettings::IniName() const {
    return IniPath.empty() ? QStringLiteral("system.ini") : QString::fromStdString(IniPath);
}

int SmtpPort(int Port, bool UseTLS) {
    // UseTLS with 465 or 25 gives 587; UseTLS with 2525 keeps 2525; without UseTLS 465 stays 465.
    if (UseTLS && (Port == 25 || Port == 465)) return 587;
    return Port;
}

QByteArray ServiceUrlEncode(const QString& Text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = Text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c != 0 && std::strchr("@!$'()*-._", c) != nullptr)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

QStringList SplitAddresses(const QString& ToList) {
    QStringList result;
    for (const QString& part : ToList.split(QLatin1Char(','))) {
        const QString address = part.trimmed();
        if (!address.isEmpty()) result << address;
    }
    return result;
}

void SendMailSmtp(const QString& Subject, const QString& ToList, const QString& Body, bool UseTLS, int Port,
                  const QString& Password, const QString& Username, const QString& Server, const QString& FromName,
                  const QString& FromEmail, const MailSystemSettings& System, const MailOptions& Options) {
    // The chosen port goes into both the URL and every error message, so they name the same
    // server.
    const int port = SmtpPort(Port, UseTLS);
    const QString authError = QStringLiteral("E-mail authentication error.");
    // An empty user name fails at once, with the same text as a refused login.
    if (Username.isEmpty()) throw EMailError(authError);

    const QStringList recipients = SplitAddresses(ToList);
    if (recipients.isEmpty()) throw EMailError(QStringLiteral("No e-mail address to send to."));
    const QString fromEmail = FromEmail.trimmed();
    // Every address is checked before any connection, so one bad recipient means nobody gets the
    // mail.
    checkAddress(fromEmail);
    for (const QString& to : recipients) checkAddress(to);

    const QString server = Server.trimmed();
    const QString where = serverName(server, port);
    // A bare IPv6 address needs brackets in the URL: "::1" becomes "[::1]"; one already in
    // brackets stays as it is.
    const QString hostInUrl = server.contains(QLatin1Char(':')) && !server.startsWith(QLatin1Char('['))
                                  ? QLatin1Char('[') + server + QLatin1Char(']')
                                  : server;
    // The URL's path is the name this machine gives in EHLO.
    const std::string url = "smtp://" + hostInUrl.toStdString() + ':' + std::to_string(port) + '/' + localHostName();

    MailCurl curl;
    CURL* h = curl.get();
    const CurlSlist connectTo = makeConnectTo(Options);
    setCommonOptions(h, System, Options, connectTo);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
    // CURLUSESSL_ALL makes STARTTLS mandatory: if it is refused or not offered, perform returns
    // CURLE_USE_SSL_FAILED.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(UseTLS ? CURLUSESSL_ALL : CURLUSESSL_NONE));
    // Rounded up to whole seconds: 25000 ms gives 25, 1500 ms gives 2, and 0 becomes 1 through
    // max.
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     std::max(1L, (Options.ResponseTimeoutMs + 999) / 1000));  // whole seconds
    const std::string user = Username.toStdString();
    const std::string password = Password.toStdString();
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    const std::string mailFrom = '<' + fromEmail.toStdString() + '>';
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
    // Declared once so the pointer given to READDATA stays valid; each recipient only reassigns
    // its contents.
    Upload upload;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);

    // One message per recipient on the same handle, so libcurl keeps the connection (and the
    // login) between them.
    for (const QString& to : recipients) {
        // Built per recipient, so each message has its own To, Date and Message-ID.
        const QByteArray message = buildMessage(Subject, to, Body, FromName, fromEmail);
        upload = Upload{&message, 0};
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
        CurlSlist rcpt;
        slistAppend(rcpt, '<' + to.toStdString() + '>');
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
        const CURLcode rc = curl.perform();
        // Unset before rcpt goes out of scope, so the handle never keeps a pointer to a freed
        // list.
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
        // The first failure ends the loop; recipients before it have already been sent their
        // message.
        if (rc == CURLE_OK) continue;
        if (rc == CURLE_LOGIN_DENIED) throw EMailError(authError);
        const QString text = curl.errorText(rc);
        if (rc == CURLE_USE_SSL_FAILED) {
            // Tells a server that never offered STARTTLS apart from one that refused it, by
            // libcurl's error text.
            if (text.contains(QStringLiteral("not supported"), Qt::CaseInsensitive))
                throw EMailError(QStringLiteral("The mail server %1 offered no STARTTLS; nothing was sent (the "
                                                "password is never sent unencrypted).")
                                     .arg(where));
            throw EMailError(
                QStringLiteral("The mail server %1 refused STARTTLS (%2); nothing was sent.").arg(where, text));
        }
        throw EMailError(QStringLiteral("Sending to %1 through %2 failed: %3").arg(to, where, text));
    }
}

void SendMailService(const QString& Subject, const QString& ToList, const QString& Body, const QString& Key,
                     const QString& FromName, const MailSystemSettings& System, const MailOptions& Options) {
    std::string base = System.ServiceUrl;
    if (base.empty()) {
        throw EMailError(
            QStringLiteral("The web mail service has no address: set MailServiceURL in the [System] section of %1.")
                .arg(System.IniName()));
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    const QByteArray url = QByteArray::fromStdString(base) + "/emailservice?key=" + ServiceUrlEncode(Key) +
                           "&to=" + ServiceUrlEncode(ToList) + "&subject=" + ServiceUrlEncode(Subject) +
                           "&body=" + ServiceUrlEncode(Body) + "&fromname=" + ServiceUrlEncode(FromName);

    MailCurl curl;
    CURL* h = curl.get();
    const CurlSlist connectTo = makeConnectTo(Options);
    setCommonOptions(h, System, Options, connectTo);
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; Trident/5.0)");
    // Fails when less than 1 byte per second arrives for ResponseTimeoutMs / 1000 whole seconds:
    // 25000 gives 25, anything under 2000 gives 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, Options.ResponseTimeoutMs / 1000));
    ServiceReply reply;
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onServiceHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onServiceBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);

    const CURLcode rc = curl.perform();
    // A write error caused by the 64 KiB cap counts as success: the service had already answered.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.limitReached))
        throw EMailError(QStringLiteral("The web mail service could not be reached: %1").arg(curl.errorText(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Codes below 400 return normally; a 404 with no status line recorded shows as "HTTP status
    // 404".
    if (status >= 400) {
        const QString line = reply.statusLine.empty() ? QStringLiteral("HTTP status %1").arg(status)
                                                      : QString::fromStdString(reply.statusLine);
        throw EMailError(QStringLiteral("The web mail service refused the mail: %1").arg(line));
    }
}

}  // namespace qv::alerts
