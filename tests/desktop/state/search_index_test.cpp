// The session index kept in step with vault edits gives what a fresh build gives.

#include "state/search_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillnest::state {
namespace {

// Builds a random entry from a word list that mixes case, accented letters, a dotted capital I, an
// empty word, and quotes with a newline. Half the entries get a host-like website, a third get one
// that is not a site, and a quarter get an empty password. n keeps ids and usernames distinct.
VaultEntry entry(std::mt19937& random, int n) {
    static const char* const kWords[] = {"Bank",  "bank",  "Alpha",    "",     "mail",
                                         "ÄRZTE", "äpfel", "İstanbul", "shop", "\"quoted\"\n"};
    auto word = [&] { return std::string(kWords[random() % 10]); };
    VaultEntry e;
    e.id = SecretString(std::string_view("id-" + std::to_string(n)));
    e.title = SecretString(std::string_view(word()));
    if (random() % 2)
        e.websites.emplace_back(std::string_view(word() + ".example"));
    if (random() % 3 == 0)
        e.websites.emplace_back(std::string_view("not a site " + word()));
    e.username = SecretString(std::string_view(word() + std::to_string(n)));
    e.password = SecretString(std::string_view(random() % 4 ? "pw" : ""));
    e.notes = SecretString(std::string_view(word() + " " + word()));
    return e;
}

// Over 300 random steps, rows are appended, replaced or erased on both the kept index and the
// entry list. After each step a fresh build must give the same size, the same selection for each
// query, the same list JSON, and the same title, site and browser-site count for each row.
TEST(SessionIndex, EditsKeepItEqualToAFreshBuild) {
    std::mt19937 random(7);
    std::vector<VaultEntry> entries;
    for (int n = 0; n < 40; ++n)
        entries.push_back(entry(random, n));
    SessionIndex index = SessionIndex::of_entries(entries);
    int next = 40;
    // The queries cover empty text, case, an accented letter, both forms of a dotted I, a digit,
    // words across a space, a quote and a repeated word.
    const std::vector<std::string> queries = {"",  "bank",         "ä",  "istanbul", "i̇stanbul",
                                              "1", ".example not", "\"", "mail mail"};
    for (int step = 0; step < 300; ++step) {
        const unsigned action = random() % 3;
        // Appending when the list is empty ensures replace and erase always have a row to act on.
        if (action == 0 || entries.empty()) {
            entries.push_back(entry(random, next++));
            index.append(make_row(entries.back()));
        } else if (action == 1) {
            const std::size_t at = random() % entries.size();
            entries[at] = entry(random, next++);
            index.replace(at, make_row(entries[at]));
        } else {
            // Indices are picked in ascending order, starting at 0 to 2 and stepping 7 to 15. The
            // vector is erased from the back so earlier removals don't shift later positions,
            // while index.erase takes the ascending list.
            std::vector<std::size_t> gone;
            for (std::size_t i = random() % 3; i < entries.size(); i += 7 + random() % 9)
                gone.push_back(i);
            for (auto i = gone.rbegin(); i != gone.rend(); ++i)
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*i));
            index.erase(gone);
        }
        const SessionIndex fresh = SessionIndex::of_entries(entries);
        ASSERT_EQ(index.size(), fresh.size());
        for (const std::string& query : queries) {
            const SecretString search = search_text(query);
            const auto selected = index.select(search.view());
            ASSERT_EQ(selected, fresh.select(search.view())) << step << " " << query;
            ASSERT_EQ(index.list_json(selected, entries).view(),
                      fresh.list_json(selected, entries).view());
            for (std::size_t i = 0; i < index.size(); ++i) {
                ASSERT_EQ(index.title(i), fresh.title(i));
                ASSERT_EQ(index.site(i), fresh.site(i));
                ASSERT_EQ(index.browser_sites(i).size(), fresh.browser_sites(i).size());
            }
        }
    }
}

// A long list is built in parts on several threads; each row must come out as make_row makes
// it alone, in the right place, and the order must span the parts. Each part's rows are sorted
// on their own and the sorted runs merged in pairs: three parts (an odd run out) and four, where
// the machine has the threads.
TEST(SessionIndex, ABuildInPartsGivesEachRowAsMadeAlone) {
    for (const int count : {12300, 20000}) {
        SCOPED_TRACE(count);
        std::mt19937 random(11);
        std::vector<VaultEntry> entries;
        for (int n = 0; n < count; ++n)
            entries.push_back(entry(random, n));
        const SessionIndex index = SessionIndex::of_entries(entries);
        ASSERT_EQ(index.size(), entries.size());
        // Every 97th row is checked against make_row of its entry: title, site and each browser
        // site's host.
        for (std::size_t i = 0; i < entries.size(); i += 97) {
            const IndexRow row = make_row(entries[i]);
            ASSERT_EQ(index.title(i), row.title.view()) << i;
            ASSERT_EQ(index.site(i), row.site.view()) << i;
            ASSERT_EQ(index.browser_sites(i).size(), row.browser_sites.size()) << i;
            for (std::size_t k = 0; k < row.browser_sites.size(); ++k)
                ASSERT_EQ(index.browser_sites(i)[k].host, row.browser_sites[k].host) << i;
        }
        // The same answers as an index grown row by row, which never builds in parts.
        SessionIndex grown;
        // Grown only by append, this index gives the answers of a build that was never split.
        for (const VaultEntry& e : entries)
            grown.append(make_row(e));
        for (const std::string query : {"", "bank", "ä", "mail1", "example not"}) {
            const SecretString search = search_text(query);
            const auto selected = index.select(search.view());
            ASSERT_EQ(selected, grown.select(search.view())) << query;
            ASSERT_EQ(index.list_json(selected, entries).view(),
                      grown.list_json(selected, entries).view());
        }
    }
}

// One entry's fields are searched one at a time. Text spanning title and username, or username and
// notes, finds nothing, while a query with a space can cover both websites. select gets the query
// as written, not through search_text, so AB does not find ab.
TEST(SessionIndex, AMatchLiesWithinOneField) {
    VaultEntry e;
    e.title = "ab";
    e.username = "cd";
    e.notes = "line one\nline two";
    e.websites = {"a.example", "b.example"};
    const SessionIndex index = SessionIndex::of_entries(std::span(&e, 1));
    struct Case {
        std::string_view query;
        bool found;
    } cases[] = {
        {"ab", true},        {"bc", false},     {"abcd", false}, {"\n", true},
        {"example b", true}, {"cdline", false}, {"AB", false},   {"a.example b.example", true}};
    for (const Case& c : cases)
        EXPECT_EQ(index.select(c.query).size(), c.found ? 1u : 0u) << c.query;
}

}  // namespace
}  // namespace quillnest::state
