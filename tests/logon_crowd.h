#pragma once
// A crowd of Basic logons of two accounts from more addresses than there
// are logon threads, so every thread checks at once: half of them right,
// half of them with the other account's password, which a check that read
// the other logon's state would take.

#include <functional>
#include <string>
#include <thread>
#include <vector>

// Each of addresses threads makes rounds logons; that of address a in round
// r is accounts[(a + r) % 2]'s, with its own password or the other's in
// turn. check(a, user, password, right) makes it and returns "" when it was
// answered as it should, else what it got. Returns how many were mistaken
// and, per address, the last mistake ("" for none).
inline int LogonCrowdMistakes(int addresses, int rounds, const std::string (&accounts)[2],
                              const std::function<std::string(const std::string&)>& password,
                              const std::function<std::string(int, const std::string&, const std::string&, bool)>& check,
                              std::vector<std::string>* mistakes)
{
    mistakes->assign(static_cast<std::size_t>(addresses), "");
    std::vector<int> counts(static_cast<std::size_t>(addresses), 0);
    std::vector<std::thread> crowd;
    for (int a = 0; a < addresses; ++a) {
        crowd.emplace_back([&, a] {
            for (int round = 0; round < rounds; ++round) {
                const std::string& user = accounts[(a + round) % 2];
                const bool right = (a / 2 + round) % 2 == 0;
                std::string got = check(a, user, password(right ? user : accounts[(a + round + 1) % 2]), right);
                if (!got.empty()) {
                    ++counts[static_cast<std::size_t>(a)];
                    (*mistakes)[static_cast<std::size_t>(a)] = user + (right ? " right: " : " wrong: ") + got;
                }
            }
        });
    }
    for (std::thread& thread : crowd)
        thread.join();
    int mistaken = 0;
    for (int count : counts)
        mistaken += count;
    return mistaken;
}
