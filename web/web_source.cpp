#include "web_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace qv::web {

namespace {

bool isInside(const QString& folder, const QString& path) {
    return path.size() > folder.size() + 1 && path.startsWith(folder) && path[folder.size()] == u'/';
}

}  // namespace

UniqueFd openInsideFolder(const QString& folder, const QString& file, QString* why) {
    auto fail = [why](const QString& text) {
        if (why) *why = text;
        return UniqueFd();
    };
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QString path = QFileInfo(file).canonicalFilePath();
    if (root.isEmpty()) return fail(QStringLiteral("the recordings folder does not exist"));
    if (path.isEmpty()) return fail(QStringLiteral("the file does not exist"));
    if (!isInside(root, path)) return fail(QStringLiteral("the file is not inside the recordings folder"));
    UniqueFd fd(::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(QStringLiteral("not a regular file"));
    // A link swapped in between the check and the open: ask what was opened.
    const QString opened = QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd.get())).symLinkTarget();
    if (!isInside(root, opened)) return fail(QStringLiteral("the file is not inside the recordings folder"));
    // O_NONBLOCK kept a FIFO from blocking the open; reads of a regular file do not need it.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace qv::web
