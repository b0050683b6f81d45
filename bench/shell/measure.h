#pragma once
// What both benchmark programs print once the page's first script has run.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace bench {

inline long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

inline pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The resident memory of every descendant of this process (WebKit's web and network processes).
inline long descendants_rss_kib(int& count) {
    std::set<pid_t> family { getpid() };
    bool grew = true;
    while (grew) {
        grew = false;
        DIR* proc = opendir("/proc");
        while (dirent* entry = readdir(proc)) {
            pid_t pid = std::atoi(entry->d_name);
            if (pid > 0 && !family.contains(pid) && family.contains(parent_of(pid))) {
                family.insert(pid);
                grew = true;
            }
        }
        closedir(proc);
    }
    long total = 0;
    count = 0;
    for (pid_t pid : family)
        if (pid != getpid()) {
            total += rss_kib(pid);
            ++count;
        }
    return total;
}

// One line for the driver: the monotonic time of the first script and the memory after load.
inline void print_result() {
    auto const now = std::chrono::steady_clock::now().time_since_epoch();
    int children = 0;
    long const web = descendants_rss_kib(children);
    std::printf("first_script_ns=%lld native_rss_kib=%ld web_rss_kib=%ld web_processes=%d\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()), rss_kib(getpid()), web,
        children);
    std::fflush(stdout);
}

}
