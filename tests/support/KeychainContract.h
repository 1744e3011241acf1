/*
 * Plays one fixed script of add, copy, update and remove calls against the backend it is handed
 * and compares each status, and where one is named the secret read, with the expected answer. The
 * steps work on the same stored items, so later ones build on what earlier ones left: moving or
 * inserting a step can change what those after it must expect. The backend must hold none of the
 * script's items at the start. The last steps remove the items still there, so a passing run can
 * be repeated on the same backend.
 */
#pragma once
// The behaviour every keychain backend owes the programs, as one table of calls and the statuses
// (and secrets) they must answer. Run against the in-memory backend and the real Secret Service.
#include "Platform/Keychain.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace VelmoraTest {

// Mismatches are reported with EXPECT_EQ, which lets the run go on, so one early failure may bring
// further ones in steps that rely on it.
inline void checkKeychainContract(Platform::Keychain::Backend& backend) {
    namespace K = Platform::Keychain;
    enum class Op { add, copy, update, remove };
    struct Step {
        const char* what;
        Op op;
        K::Query query;
        std::string data;               // for add and update
        K::Status status;               // expected
        std::optional<std::string> read;  // expected secret of a copy
    };
    const std::string service = "org.velmora.contract";
    const std::string group = "GROUP.contract";
    // An empty group or service argument means the default one, so item("alpha", "",
    // "org.velmora.other") changes the service and keeps GROUP.contract.
    auto item = [&](const std::string& account, const std::string& g = "", const std::string& s = "") {
        return K::Query{s.empty() ? service : s, account, g.empty() ? group : g};
    };
    // Without an account the query covers all accounts of this service and group: the first remove
    // with it takes alpha and gamma at once, the second finds nothing and must answer
    // itemNotFound.
    auto everyItem = K::Query{service, std::nullopt, group};
    // Secrets are bytes: NUL and bytes that are not UTF-8 come back as they went in.
    const std::string binary("a\0b\xff\xfe{", 6);

    const std::vector<Step> steps = {
        {"read before anything exists", Op::copy, item("alpha"), "", K::itemNotFound, std::nullopt},
        {"update of a missing item", Op::update, item("alpha"), "x", K::itemNotFound, std::nullopt},
        {"delete of a missing item", Op::remove, item("alpha"), "", K::itemNotFound, std::nullopt},
        {"add", Op::add, item("alpha"), "one", K::success, std::nullopt},
        {"read back", Op::copy, item("alpha"), "", K::success, "one"},
        {"second add of the same item", Op::add, item("alpha"), "two", K::duplicateItem, std::nullopt},
        {"a refused add changes nothing", Op::copy, item("alpha"), "", K::success, "one"},
        {"update", Op::update, item("alpha"), "three", K::success, std::nullopt},
        {"read after update", Op::copy, item("alpha"), "", K::success, "three"},
        {"binary secret", Op::add, item("beta"), binary, K::success, std::nullopt},
        {"binary read back", Op::copy, item("beta"), "", K::success, binary},
        {"same account, other group", Op::add, item("alpha", "GROUP.other"), "g", K::success, std::nullopt},
        {"same account, other service", Op::add, item("alpha", "", "org.velmora.other"), "s", K::success, std::nullopt},
        {"items stay apart", Op::copy, item("alpha"), "", K::success, "three"},
        {"other group's item", Op::copy, item("alpha", "GROUP.other"), "", K::success, "g"},
        {"delete one item", Op::remove, item("beta"), "", K::success, std::nullopt},
        {"deleted item is gone", Op::copy, item("beta"), "", K::itemNotFound, std::nullopt},
        {"the other item stays", Op::copy, item("alpha"), "", K::success, "three"},
        {"add another", Op::add, item("gamma"), "four", K::success, std::nullopt},
        {"delete every item of service and group", Op::remove, everyItem, "", K::success, std::nullopt},
        {"first is gone", Op::copy, item("alpha"), "", K::itemNotFound, std::nullopt},
        {"second is gone", Op::copy, item("gamma"), "", K::itemNotFound, std::nullopt},
        {"other group untouched", Op::copy, item("alpha", "GROUP.other"), "", K::success, "g"},
        {"other service untouched", Op::copy, item("alpha", "", "org.velmora.other"), "", K::success, "s"},
        {"delete all again", Op::remove, everyItem, "", K::itemNotFound, std::nullopt},
        {"clean up other group", Op::remove, item("alpha", "GROUP.other"), "", K::success, std::nullopt},
        {"clean up other service", Op::remove, item("alpha", "", "org.velmora.other"), "", K::success, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Set anew for each step, so a copy that answers success without filling in the secret
        // fails against the expected one.
        std::string read = "untouched";
        K::Status status = K::success;
        switch (step.op) {
            case Op::add: status = backend.add(step.query, step.data); break;
            case Op::copy: status = backend.copyMatching(step.query, read); break;
            case Op::update: status = backend.update(step.query, step.data); break;
            case Op::remove: status = backend.remove(step.query); break;
        }
        EXPECT_EQ(status, step.status);
        // Steps without an expected secret are judged by status alone; what a failed copy leaves
        // in read is not checked.
        if (step.read) {
            EXPECT_EQ(read, *step.read);
        }
    }
}

}  // namespace VelmoraTest
