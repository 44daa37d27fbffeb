// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/host/tty_lock_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// ---- The UUCP lock file: LCK..NAME, holding the owner's pid as ten ASCII digits and a line end.

// The folder serial tools keep their lock files in, below root; "" when there is none.
std::string lock_folder(const char* root) {
    for (const char* folder : {"/run/lock", "/var/lock"}) {
        struct stat status {};
        const std::string path = std::string(root) + folder;
        if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return path;
    }
    return "";
}

// The device's own name below /dev, its folders joined by '_' as serial tools write them: a link
// to it (/dev/karussell, /dev/serial/by-id/...) locks the device it names.
std::string lock_name(const char* path) {
    char device[PATH_MAX];
    std::string name = realpath(path, device) != nullptr ? device : path;
    if (name.starts_with("/dev/")) name.erase(0, 5);
    for (char& c : name)
        if (c == '/') c = '_';
    return "LCK.." + name;
}

// The pid a lock file names: ten ASCII digits (spaces before them), or the four binary bytes of
// older tools; 0 when it names none. Only async-signal-safe calls.
int pid_in_lock_file(const char* path) {
    const int file = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return 0;
    char text[32];
    const ssize_t n = read(file, text, sizeof text);
    close(file);
    // "123\n" is four bytes too.
    const auto ascii = [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '\n'; };
    if (n == 4 && !(ascii(text[0]) && ascii(text[1]) && ascii(text[2]) && ascii(text[3]))) {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    int pid = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (text[i] == ' ' && pid == 0) continue;
        if (text[i] < '0' || text[i] > '9') break;
        if (pid > 100000000) return 0;
        pid = pid * 10 + (text[i] - '0');
    }
    return pid;
}

// A process that exists, whoever's it is.
bool process_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

void copy_text(char* to, std::size_t size, const std::string& text) { std::snprintf(to, size, "%s", text.c_str()); }

void name_holder(int pid, tty_holder& holder) {
    holder.pid = pid;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    copy_text(holder.program, sizeof holder.program, name);
}

// The lock file's holder when it is alive and not this process.
tty_holder live_holder_of(const std::string& lock_file) {
    tty_holder holder;
    const int pid = pid_in_lock_file(lock_file.c_str());
    if (pid == getpid() || !process_alive(pid)) return holder;
    name_holder(pid, holder);
    copy_text(holder.lock_file, sizeof holder.lock_file, lock_file);
    return holder;
}

enum class link_outcome { linked, one_is_there, cannot_be_made };

// Made as a whole under another name and then linked in place, so that nobody reads it half
// written; link fails where a lock file is already.
link_outcome link_new_lock_file(const std::string& lock_file) {
    const std::string draft = lock_file + ".draft" + std::to_string(getpid());
    const int file = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0) return link_outcome::cannot_be_made;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    const bool written = write(file, text, static_cast<std::size_t>(length)) == length;
    close(file);
    link_outcome outcome = link_outcome::cannot_be_made;
    if (written && link(draft.c_str(), lock_file.c_str()) == 0)
        outcome = link_outcome::linked;
    else if (written && errno == EEXIST)
        outcome = link_outcome::one_is_there;
    unlink(draft.c_str());
    return outcome;
}

// Takes a lock file judged stale out of the way. Another program may have judged the same file and
// put its own in its place since: only the file that was judged may go. It is moved aside to a
// name of this process's own, where nobody else takes it, judged again there, and a live one is
// put back.
void remove_stale_lock_file(const std::string& lock_file) {
    const std::string aside = lock_file + ".stale" + std::to_string(getpid());
    if (rename(lock_file.c_str(), aside.c_str()) != 0) return;  // another took it away first
    if (process_alive(pid_in_lock_file(aside.c_str()))) link(aside.c_str(), lock_file.c_str());
    unlink(aside.c_str());
}

// ---- Who holds the flock or exclusive mode.

// /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF", the file's device in hex.
int flock_holder_pid(const struct stat& status) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, mode, access_kind, file;
        int pid = 0;
        if (!(words >> number >> kind) || kind != "FLOCK") continue;
        if (!(words >> mode >> access_kind >> pid >> file)) continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) != 3) continue;
        if (major_number == major(status.st_dev) && minor_number == minor(status.st_dev) && inode == status.st_ino &&
            pid != getpid())
            return pid;
    }
    return 0;
}

// A process other than this one with the device open, among those whose descriptors this user
// may see.
int opener_pid(const struct stat& status) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    int found = 0;
    while (const dirent* entry = readdir(processes)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        const std::string folder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(folder.c_str());
        if (fds == nullptr) continue;
        while (const dirent* fd = readdir(fds)) {
            struct stat open_file {};
            if (stat((folder + "/" + fd->d_name).c_str(), &open_file) == 0 && S_ISCHR(open_file.st_mode) &&
                open_file.st_rdev == status.st_rdev) {
                found = pid;
                break;
            }
        }
        closedir(fds);
        if (found != 0) break;
    }
    closedir(processes);
    return found;
}

tty_holder holder_found(const char* path, int (*find_pid)(const struct stat&)) {
    tty_holder holder;
    struct stat status {};
    if (stat(path, &status) != 0) return holder;
    const int pid = find_pid(status);
    if (pid != 0) name_holder(pid, holder);
    return holder;
}

}  // namespace

std::string tty_lock_file_path(const char* path, const char* root) {
    const std::string folder = lock_folder(root);
    return folder.empty() ? "" : folder + "/" + lock_name(path);
}

tty_holder tty_lock_file_holder(const char* path, const char* root) {
    const std::string lock_file = tty_lock_file_path(path, root);
    return lock_file.empty() ? tty_holder{} : live_holder_of(lock_file);
}

tty_lock_file_made tty_make_lock_file(const std::string& lock_file, tty_holder& holder) {
    // Another program that judged the same stale file may take it away or put its own in place
    // between two steps here: the file is looked at anew each time, a few times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const link_outcome linked = link_new_lock_file(lock_file);
        if (linked == link_outcome::linked) return tty_lock_file_made::made;
        if (linked == link_outcome::cannot_be_made) return tty_lock_file_made::not_made;
        holder = live_holder_of(lock_file);
        if (holder.pid != 0) return tty_lock_file_made::held_by_another;
        if (pid_in_lock_file(lock_file.c_str()) == getpid()) return tty_lock_file_made::not_made;
        remove_stale_lock_file(lock_file);
    }
    return tty_lock_file_made::not_made;
}

void tty_remove_own_lock_file(char* lock_file) {
    if (lock_file[0] == '\0') return;
    if (pid_in_lock_file(lock_file) == getpid()) unlink(lock_file);
    lock_file[0] = '\0';
}

tty_holder tty_flock_holder(const char* path) { return holder_found(path, flock_holder_pid); }

tty_holder tty_other_opener(const char* path) { return holder_found(path, opener_pid); }
