#include "CatchUpScan.h"

#include "JoinPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

std::int64_t nanoseconds(const statx_timestamp& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

bool MadeEarlier(const CatchUpFind& left, const CatchUpFind& right) {
    if (left.madeNs() != right.madeNs())
        return left.madeNs() < right.madeNs();
    return left.path < right.path;
}

CatchUpScan::CatchUpScan(std::string root, std::int64_t sinceNs, NameFilter accepts)
    : sinceNs(sinceNs), accepts(std::move(accepts)), folders{std::move(root)} {}

CatchUpScan::~CatchUpScan() {
    if (current)
        ::closedir(current);
}

bool CatchUpScan::openNextFolder() {
    while (!folders.empty()) {
        currentPath = std::move(folders.back());
        folders.pop_back();
        // NOFOLLOW: a link put in a folder's place since it was listed is not followed either.
        const int descriptor =
            ::open(currentPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        current = ::fdopendir(descriptor);
        if (current)
            return true;
        ::close(descriptor);
    }
    return false;
}

bool CatchUpScan::step(std::size_t entries, std::vector<CatchUpFind>& found) {
    for (std::size_t read = 0; read < entries;) {
        if (!current && !openNextFolder())
            return false;
        const dirent* entry = ::readdir(current);
        if (!entry) {
            ::closedir(current);
            current = nullptr;
            continue;
        }
        ++read;
        look(*entry, found);
    }
    return current || !folders.empty();
}

void CatchUpScan::look(const dirent& entry, std::vector<CatchUpFind>& found) {
    const std::string_view name = entry.d_name;
    if (name == "." || name == "..")
        return;
    const unsigned char type = entry.d_type;
    const bool wanted = accepts(name);
    if (type == DT_LNK || (type == DT_REG && !wanted) || (type == DT_DIR && name.front() == '.'))
        return;
    if (type == DT_DIR) {
        folders.push_back(JoinPath(currentPath, name));
        return;
    }
    if (type != DT_REG && type != DT_UNKNOWN)
        return;
    // Some file systems leave the type unknown: the stat below tells it.
    struct statx status {};
    constexpr unsigned mask =
        STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
    if (::statx(::dirfd(current), entry.d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask,
                &status) != 0) {
        return;
    }
    if (S_ISDIR(status.stx_mode)) {
        if (name.front() != '.')
            folders.push_back(JoinPath(currentPath, name));
        return;
    }
    if (!S_ISREG(status.stx_mode) || !wanted)
        return;
    const bool bornKnown = (status.stx_mask & STATX_BTIME) != 0;
    const std::int64_t born =
        bornKnown ? nanoseconds(status.stx_btime) : nanoseconds(status.stx_ctime);
    // A file born in the same clock tick as the point counts as new: offering it twice costs
    // nothing (the queue and the service each keep a picture once), missing it would.
    if (born < sinceNs)
        return;
    found.push_back(
        {JoinPath(currentPath, name),
         // Numbered as stat(2)'s st_dev, which the queue keeps.
         static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)),
         status.stx_ino, static_cast<std::int64_t>(status.stx_size), nanoseconds(status.stx_mtime),
         born, bornKnown});
}
