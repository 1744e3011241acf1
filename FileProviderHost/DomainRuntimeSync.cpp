// Local changes and how they reach the extension: the pending set, one operation per item at a time,
// and the error rules that retry, hold or pause.
#include "FileProviderHost/DomainRuntimeInternal.h"
#include "FileProviderHost/HostLog.h"
#include "Platform/Files.h"
#include "Platform/FileProvider/Completion.h"

#include <algorithm>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace FileProviderHost {

void DomainRuntime::markLocalChange(ReplicaItem& item, FP::ItemFields fields) {
    // A new item's create carries everything, unless it is already under way: what changes meanwhile
    // follows as a modification.
    if (item.synced || operations_.count(item.identifier) > 0) {
        // The version the change was made against: what the extension last described, unless no
        // program here has opened that version since other contents were known at the item.
        if (FP::contains(fields, FP::ItemFields::contents) && !FP::contains(item.dirty, FP::ItemFields::contents)) {
            item.baseVersion = item.versionSavedOver();
        }
        item.dirty |= fields;
    }
    // A new change gives an item that was held back another chance.
    item.releaseHold();
    keepWrittenOpenFile(item.key);
    trackPending(item);
    persist(item);
}

void DomainRuntime::deleteLocally(ReplicaItem& item, bool trash) {
    // From the item down without recursion, each item once: a deep tree, or a loop among parents,
    // cannot run the stack out.
    std::vector<FP::ItemIdentifier> work{item.identifier};
    std::set<FP::ItemIdentifier> seen{item.identifier};
    for (std::size_t i = 0; i < work.size(); ++i) {
        auto* current = find(work[i]);
        if (!current) continue;
        for (auto& kid : deleteOneLocally(*current, trash)) {
            if (seen.insert(kid).second) work.push_back(std::move(kid));
        }
    }
}

std::vector<FP::ItemIdentifier> DomainRuntime::deleteOneLocally(ReplicaItem& item, bool trash) {
    FP::ItemIdentifier id = item.identifier;
    std::vector<FP::ItemIdentifier> underWay;
    // What the user had below the folder as they deleted it, before its contents leave the replica.
    std::optional<std::vector<FP::Request::Held>> held;
    if (item.isFolder && item.synced && !item.deleted && !item.trashed) {
        held.emplace();
        for (const auto& below : itemsBelow(id)) {
            const auto* child = find(below);
            if (!child) continue;
            if (child->synced) held->push_back({child->identifier, child->versionSavedOver().value_or(FP::ItemVersion{})});
            // A folder below deleted before it, its deletion not sent yet: what that one held goes too.
            if (child->heldBelow) held->insert(held->end(), child->heldBelow->begin(), child->heldBelow->end());
        }
    }
    // The folder's deletion takes its contents with it; nothing below it is sent on its own.
    for (const auto& kid : childrenOf(id)) {
        auto* child = find(kid);
        if (!child) continue;
        if (operations_.count(kid) == 0) {
            eraseDeletedHere(kid);
        } else {
            // Its operation's answer must still find it: it is deleted in turn.
            underWay.push_back(kid);
        }
    }
    auto* current = find(id);
    if (!current) return underWay;
    if (!current->synced && operations_.count(id) == 0 && !current->createSent) {
        // Never sent: the extension has nothing to delete.
        eraseDeletedHere(id);
        return underWay;
    }
    // A creation sent earlier without an answer naming the item may still have made it on the other
    // side: the extension deletes what it made. The trash holds nothing of it there, as for an item
    // never sent. (A creation under way is answered first, and the item goes to the trash as made.)
    const bool trashed = trash && (current->synced || operations_.count(id) > 0);
    current->deleted = !trashed;
    current->trashed = trashed;
    if (held) current->heldBelow = std::move(held);
    current->hold = Hold::none;
    current->attempts = 0;
    current->retryAt.reset();
    removeContentFile(*current);
    trackPending(*current);
    persist(*current);
    return underWay;
}

void DomainRuntime::recordAnswerBelowDeletedFolders(const FP::ItemIdentifier& sentAs, const ReplicaItem& item) {
    if (!item.version) return;
    const FP::Request::Held answered{item.identifier, *item.version};
    FP::ItemIdentifier parent = item.parent;
    for (std::size_t guard = 0; guard < items_.size() + 1 && !parent.isRootContainer(); ++guard) {
        auto* folder = find(parent);
        if (!folder) return;
        if (folder->heldBelow) {
            auto& held = *folder->heldBelow;
            auto entry = std::find_if(held.begin(), held.end(), [&](const auto& h) {
                return h.identifier == sentAs || h.identifier == item.identifier;
            });
            if (entry == held.end()) {
                held.push_back(answered);
            } else {
                *entry = answered;
            }
            persist(*folder);
        }
        parent = folder->parent;
    }
}

std::chrono::seconds DomainRuntime::backoff(int attempts) const {
    auto delay = settings_.retryInitialDelay;
    for (int i = 1; i < attempts && delay < settings_.retryMaximumDelay; ++i) delay *= 2;
    return std::min(delay, settings_.retryMaximumDelay);
}

void DomainRuntime::hold(ReplicaItem& item, Hold reason, const FP::Error* error) {
    item.hold = reason;
    item.holdDomain = error ? error->domain() : "";
    item.holdCode = error ? error->code() : 0;
    if (reason == Hold::retryLater || reason == Hold::awaitingResolution) {
        item.attempts += 1;
        item.retryAt = Platform::clock().now() + backoff(item.attempts);
    } else {
        item.retryAt.reset();
    }
    hostLog("sync: 保留 " + item.identifier.rawValue() + " (" + item.holdDomain + " " + std::to_string(item.holdCode) + ")");
}

void DomainRuntime::pause() {
    if (record_.state != DomainRecord::State::active) return;
    record_.state = DomainRecord::State::paused;
    pauseAnnounced_ = false;
    if (stateChanged_) stateChanged_(record_);
    hostLog("domain: 認証が必要なため一時停止 " + domain_.identifier);
}

bool DomainRuntime::renamedSince(const ReplicaItem& item, const Operation& operation) {
    return item.filename != operation.filename || item.parent != operation.parent;
}

bool DomainRuntime::isKeptHereForGood(const ReplicaItem& item) {
    if (item.deleted || item.trashed || operations_.count(item.identifier) > 0) return false;
    const ReplicaItem* current = &item;
    for (std::size_t guard = 0; guard < items_.size() + 1 && current; ++guard) {
        if (current->hold == Hold::excluded || current->hold == Hold::refused) return true;
        if (current->synced || current->identifier.isRootContainer()) return false;
        current = find(current->parent);
    }
    return false;
}

bool DomainRuntime::holdsPlaceOf(const ReplicaItem& other, const ReplicaItem& item) {
    auto here = [&item](const FP::ItemIdentifier& parent, const std::string& name) {
        return parent == item.parent && name == item.filename;
    };
    if (other.formerPlace && here(other.formerPlace->first, other.formerPlace->second)) return true;
    if (auto it = operations_.find(other.identifier); it != operations_.end()) {
        const Operation& operation = *it->second;
        // Under way with this place (renamed or deleted since, or not): until it is answered, the
        // extension may take a new item of the same name for a save over it.
        if (here(operation.parent, operation.filename)) return true;
        // A rename and move under way passes through one of the two folders under the other name.
        if (other.formerPlace &&
            (here(operation.parent, other.formerPlace->second) || here(other.formerPlace->first, operation.filename))) {
            return true;
        }
    }
    return false;
}

ReplicaItem* DomainRuntime::formerOccupant(const ReplicaItem& item) {
    // Only an item under way or with a former place can hold one: those few are looked at, never
    // every pending item.
    ReplicaItem* first = nullptr;
    auto consider = [&](ReplicaItem* other) {
        if (!other || other->identifier == item.identifier || pending_.count(other->identifier) == 0) return;
        if (first && !(other->identifier < first->identifier)) return;
        if (holdsPlaceOf(*other, item)) first = other;
    };
    for (const auto& [id, operation] : operations_) consider(find(id));
    for (auto it = relocated_.begin(); it != relocated_.end();) {
        auto* other = find(*it);
        if (!other || !other->formerPlace) {
            it = relocated_.erase(it);
            continue;
        }
        consider(other);
        ++it;
    }
    return first;
}

bool DomainRuntime::passesThroughBusyPlace(const ReplicaItem& item) {
    if (!item.formerPlace || item.formerPlace->first == item.parent || item.formerPlace->second == item.filename) return false;
    const std::pair<FP::ItemIdentifier, std::string> passing[] = {{item.parent, item.formerPlace->second},
                                                                  {item.formerPlace->first, item.filename}};
    for (const auto& [id, operation] : operations_) {
        if (id == item.identifier) continue;
        for (const auto& [parent, name] : passing) {
            if (operation->parent == parent && operation->filename == name) return true;
        }
    }
    return false;
}

ReplicaItem* DomainRuntime::awaitedReplacement(const ReplicaItem& item) {
    // Each save over the name replaced the one before it: the item that replaced this one may itself
    // have been replaced, its deletion waiting in turn. The chain is followed to the save still under
    // way or still to be sent; a replacing item deleted by the user (replaced by nothing) ends it.
    std::unordered_set<ItemKey> seen{item.key};
    for (const ReplicaItem* current = &item; current->after;) {
        auto* next = find(*current->after);
        if (!next || !seen.insert(next->key).second) return nullptr;
        if (operations_.count(next->identifier) > 0) return next;
        if (!next->deleted && !next->trashed) return next->hasPendingWork() ? next : nullptr;
        current = next;
    }
    return nullptr;
}

FP::Request::Replaced DomainRuntime::replacedAtPlace(const ReplicaItem& item) {
    // The extension may hold a newer version of that item than the user saved over (another
    // computer's, not listed here yet), or another item under that name: it must save over neither.
    // Saves over the name one after the other (a scratch file renamed over it again and again)
    // replaced each other before the extension heard of them: one still being created, or a scratch
    // file it knows by its scratch name only, stands for what it replaced in turn. The chain is
    // followed back to the item the extension knows by this place.
    auto knownHere = [&](const ReplicaItem& other) {
        if (other.formerPlace) return other.formerPlace->first == item.parent && other.formerPlace->second == item.filename;
        return other.parent == item.parent && other.filename == item.filename;
    };
    std::unordered_set<ItemKey> seen{item.key};
    for (const ReplicaItem* current = &item;;) {
        const ReplicaItem* earlier = nullptr;
        for (ItemKey key : replaced_) {
            const auto* other = find(key);
            if (other && other->deleted && other->after == current->identifier && other->parent == item.parent &&
                other->filename == item.filename) {
                earlier = other;
                break;
            }
        }
        if (!earlier || !seen.insert(earlier->key).second) return {};
        if (earlier->synced && knownHere(*earlier)) return {earlier->identifier, earlier->versionSavedOver()};
        current = earlier;
    }
}

bool DomainRuntime::waitsOnHeldItem(const ReplicaItem& item) {
    auto held = [this](const ReplicaItem* other) {
        return other && operations_.count(other->identifier) == 0 && other->hold != Hold::none;
    };
    if (held(awaitedReplacement(item))) return true;
    return held(formerOccupant(item));
}

void DomainRuntime::announcePause() {
    if (pauseAnnounced_ || !settings_.presentError) return;
    pauseAnnounced_ = true;
    settings_.presentError(FP::makeError(FP::Error::Code::notAuthenticated));
}

bool DomainRuntime::isBlockedByHeldDependency(const ReplicaItem& item) { return heldNewFolderAbove(item) != nullptr; }

ReplicaItem* DomainRuntime::heldNewFolderAbove(const ReplicaItem& item) {
    const ReplicaItem* current = &item;
    for (std::size_t guard = 0; guard < items_.size() + 1; ++guard) {
        auto* parent = find(current->parent);
        if (!parent || parent->identifier.isRootContainer() || parent->synced) return nullptr;
        if (parent->hold != Hold::none) return parent;
        current = parent;
    }
    return nullptr;
}

ReplicaItem* DomainRuntime::heldItemAhead(const ReplicaItem& item) {
    if (operations_.count(item.identifier) > 0) return nullptr;
    if (auto* folder = heldNewFolderAbove(item)) return folder;
    auto held = [this](ReplicaItem* other) {
        return other && operations_.count(other->identifier) == 0 && other->hold != Hold::none ? other : nullptr;
    };
    if (auto* replacement = held(awaitedReplacement(item))) return replacement;
    return held(formerOccupant(item));
}

bool DomainRuntime::takesPlace(const ReplicaItem& item) {
    return !item.deleted && !item.trashed &&
           (!item.synced || FP::any(item.dirty & (FP::ItemFields::filename | FP::ItemFields::parentItemIdentifier)));
}

bool DomainRuntime::isReady(const ReplicaItem& item, Platform::TimePoint now) {
    if (operations_.count(item.identifier) > 0) return false;
    switch (item.hold) {
        case Hold::none: break;
        case Hold::retryLater:
        case Hold::awaitingResolution:
            if (!item.retryAt || *item.retryAt > now) return false;
            break;
        default: return false;
    }
    bool removal = item.deleted || item.trashed;
    // Contents go when the last writer has closed the file.
    if (!removal && writersOf(item) > 0) return false;
    // The replaced item stays on the service until every save that took its place is there,
    // whatever holds one back: deleting it first would leave the service with none of them, and the
    // extension may be saving one of them over it right now. Once the replacing items are gone here
    // too, and nothing of them is under way, the deletion goes.
    if (item.after) {
        // Unless that save itself waits until the extension no longer knows this item by the place
        // it takes: then it cannot be on its way while the deletion is, and the deletion goes first.
        if (auto* awaited = awaitedReplacement(item);
            awaited && !(operations_.count(awaited->identifier) == 0 && takesPlace(*awaited) && holdsPlaceOf(item, *awaited))) {
            return false;
        }
    }
    if (takesPlace(item) && (formerOccupant(item) || passesThroughBusyPlace(item))) return false;
    if (!removal) {
        // A new folder is created before what goes into it.
        auto* parent = find(item.parent);
        if (parent && !parent->synced) return false;
    }
    return true;
}

DomainRuntime::Calls DomainRuntime::pump() {
    Calls calls;
    if (!isActive()) return calls;
    const std::size_t limit = std::max<std::size_t>(1, settings_.maximumOperations);
    // Every slot taken (the usual case while many new files wait): nothing to look at.
    if (operations_.size() >= limit) return calls;
    auto now = Platform::clock().now();
    // Starting an operation neither adds nor removes pending items (the item stays pending while it is
    // under way), so the set is walked in place.
    for (auto it = pending_.begin(); it != pending_.end() && operations_.size() < limit;) {
        auto* item = find(*it);
        if (!item || !isPending(*item)) {
            it = pending_.erase(it);
            continue;
        }
        auto next = std::next(it);
        if (item->hasPendingWork() && isReady(*item, now)) {
            if (auto call = startOperation(*item)) calls.push_back(std::move(*call));
        }
        it = next;
    }
    return calls;
}

std::optional<fs::path> DomainRuntime::snapshot(const ReplicaItem& item) {
    if (!item.contentFile) return std::nullopt;
    fs::path target = stagingFolder(folder_) / Platform::Files::randomHex(16);
    try {
        // A copy that fails (a full disk) leaves nothing; the change waits to be sent later.
        Platform::Files::copyFile(contentPath(*item.contentFile), target);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return target;
}

std::optional<std::function<void()>> DomainRuntime::startOperation(ReplicaItem& item) {
    auto operation = std::make_shared<Operation>();
    operation->id = nextOperationId_++;
    operation->filename = item.filename;
    operation->parent = item.parent;
    FP::ItemIdentifier id = item.identifier;
    auto self = shared_from_this();
    std::uint64_t operationId = operation->id;
    auto changeCompletion = FP::once<FP::ItemPointer, FP::ItemFields, bool, std::exception_ptr>(
        [self, operationId](FP::ItemPointer result, FP::ItemFields stillToSend, bool shouldFetch, std::exception_ptr error) {
            self->operationCompleted(FP::ItemIdentifier::rootContainer(), operationId, std::move(result), stillToSend,
                                     shouldFetch, std::move(error));
        },
        [id] { hostLog("sync: 二度目の完了通知を無視 " + id.rawValue()); });

    std::function<std::shared_ptr<FP::Progress>()> send;
    auto extension = extension_;
    if (item.deleted) {
        operation->kind = Operation::Kind::remove;
        // What the user deleted is what programs here last knew of it: a version no program opened
        // since it came from elsewhere is not theirs to delete.
        FP::ItemVersion base = item.versionSavedOver().value_or(FP::ItemVersion{});
        FP::DeleteItemOptions options = item.isFolder ? FP::DeleteItemOptions::recursive : FP::DeleteItemOptions::none;
        auto completion = FP::once<std::exception_ptr>(
            [changeCompletion](std::exception_ptr error) { changeCompletion(nullptr, FP::ItemFields::none, false, error); },
            [id] { hostLog("sync: 二度目の完了通知を無視 " + id.rawValue()); });
        FP::Request request;
        request.heldBelow = item.heldBelow;
        send = [extension, id, base, options, request, completion] {
            return extension->deleteItem(id, base, options, request, completion);
        };
    } else if (item.trashed) {
        operation->kind = Operation::Kind::modify;
        operation->trash = true;
        operation->fields = FP::ItemFields::parentItemIdentifier | (item.dirty & ~FP::ItemFields::contents);
        FP::ItemRecord record = item.record();
        record.parentItemIdentifier = FP::ItemIdentifier::trashContainer();
        auto templ = FP::makeItem(std::move(record));
        FP::ItemVersion base = item.version.value_or(FP::ItemVersion{});
        FP::ItemFields fields = operation->fields;
        FP::Request request;
        request.heldBelow = item.heldBelow;
        send = [extension, templ, base, fields, request, changeCompletion] {
            return extension->modifyItem(templ, base, fields, std::nullopt, FP::ModifyItemOptions::none, request, changeCompletion);
        };
        item.dirty = FP::ItemFields::none;
    } else if (!item.synced) {
        operation->kind = Operation::Kind::create;
        operation->fields = FP::ItemFields::filename | FP::ItemFields::parentItemIdentifier |
                            FP::ItemFields::contentModificationDate | FP::ItemFields::creationDate;
        std::optional<fs::path> contents;
        if (!item.isFolder) {
            operation->fields |= FP::ItemFields::contents;
            contents = snapshot(item);
            if (!contents) {
                hold(item, Hold::retryLater, nullptr);
                persist(item);
                return std::nullopt;
            }
        }
        operation->snapshot = contents;
        // Saved before the creation leaves, with the decision to send it.
        item.createSent = true;
        auto templ = FP::makeItem(item.record());
        FP::ItemFields fields = operation->fields;
        FP::Request request;
        request.replaced = replacedAtPlace(item);
        send = [extension, templ, fields, contents, request, changeCompletion] {
            return extension->createItem(templ, fields, contents, FP::CreateItemOptions::none, request, changeCompletion);
        };
        item.dirty = FP::ItemFields::none;
    } else {
        operation->kind = Operation::Kind::modify;
        operation->fields = item.dirty;
        std::optional<fs::path> contents;
        FP::ItemVersion base = item.version.value_or(FP::ItemVersion{});
        if (FP::contains(item.dirty, FP::ItemFields::contents)) {
            contents = snapshot(item);
            if (!contents) {
                hold(item, Hold::retryLater, nullptr);
                persist(item);
                return std::nullopt;
            }
            if (item.baseVersion) base = *item.baseVersion;
        }
        operation->snapshot = contents;
        auto templ = FP::makeItem(item.record());
        FP::ItemFields fields = operation->fields;
        FP::Request request;
        if (FP::any(fields & (FP::ItemFields::filename | FP::ItemFields::parentItemIdentifier))) {
            request.replaced = replacedAtPlace(item);
        }
        send = [extension, templ, base, fields, contents, request, changeCompletion] {
            return extension->modifyItem(templ, base, fields, contents, FP::ModifyItemOptions::none, request, changeCompletion);
        };
        item.dirty = FP::ItemFields::none;
    }
    operations_[id] = operation;
    trackPending(item);
    persist(item);
    operation->decidedAt = changeCount_;
    std::weak_ptr<Operation> weakOperation = operation;
    return [self, send, weakOperation] {
        {
            // Decided under the lock, sent once the replica's file holds the decision: an operation
            // dropped meanwhile (its item went, or merged into the item an answer named) never
            // leaves, or the extension would act on what this replica no longer holds. Nothing is
            // saved or decided between this check and the call, so a drop after it is the same as
            // one while the call is under way: its answer is ignored.
            Lock lock(self->mutex_);
            auto op = weakOperation.lock();
            if (!op || !self->isUnderWay(*op)) {
                if (op && op->snapshot) {
                    std::error_code ec;
                    fs::remove(*op->snapshot, ec);
                }
                hostLog("sync: 送る前に取り消された操作を送らない");
                return;
            }
            // The save that was to hold the decision failed (the call that made the change answered
            // an error): the change waits for a save that holds it, and is decided again then.
            if (self->savedCount_.load() < op->decidedAt) {
                self->withdraw(*op);
                hostLog("sync: 記録できなかった操作を送らず後で送り直す");
                return;
            }
        }
        auto progress = send();
        Lock lock(self->mutex_);
        if (auto op = weakOperation.lock()) op->progress = progress;
    };
}

void DomainRuntime::withdraw(const Operation& operation) {
    auto it = std::find_if(operations_.begin(), operations_.end(), [&](const auto& entry) { return entry.second.get() == &operation; });
    if (it == operations_.end()) return;
    const FP::ItemIdentifier id = it->first;
    operations_.erase(it);
    if (operation.snapshot) {
        std::error_code ec;
        fs::remove(*operation.snapshot, ec);
    }
    auto* item = find(id);
    if (!item) return;
    // What it was to send is still to be sent, as after a failed attempt.
    if (operation.kind == Operation::Kind::modify) {
        item->dirty |= operation.fields & ~(operation.trash ? FP::ItemFields::parentItemIdentifier : FP::ItemFields::none);
    }
    trackPending(*item);
    persist(*item);
}

bool DomainRuntime::isUnderWay(const Operation& operation) const {
    return std::any_of(operations_.begin(), operations_.end(), [&](const auto& entry) { return entry.second.get() == &operation; });
}

void DomainRuntime::operationCompleted(FP::ItemIdentifier, std::uint64_t operationId, FP::ItemPointer result,
                                       FP::ItemFields stillToSend, bool shouldFetchContent, std::exception_ptr error) {
    // The staged copy the extension read goes once the replica is let go of, on every path.
    std::optional<fs::path> staged;
    struct RemoveStaged {
        std::optional<fs::path>& file;
        ~RemoveStaged() {
            std::error_code ec;
            if (file) fs::remove(*file, ec);
        }
    } removeStaged{staged};
    Lock lock(mutex_);
    std::shared_ptr<Operation> operation;
    std::optional<FP::ItemIdentifier> key;
    for (const auto& [id, op] : operations_) {
        if (op->id == operationId) {
            operation = op;
            key = id;
        }
    }
    if (!operation) {
        // The item went (a remote deletion, the domain's removal) while the extension worked.
        finish(lock, {});
        return;
    }
    operations_.erase(*key);
    staged = operation->snapshot;
    ReplicaItem* item = find(*key);
    // An answer that comes while the domain stops (the extension finishing what it had under way)
    // is still stored when it says what the other side made: dropped, the next start would send the
    // change again, and meet what it made as another's. A failure is tried again then anyway.
    if (!item || (stopped_ && (error || !result))) {
        finish(lock, {});
        return;
    }
    if (error) {
        applyOperationError(*item, *operation, error);
    } else if (operation->kind == Operation::Kind::remove || operation->trash) {
        eraseDeletedHere(*key);
    } else {
        if (result) {
            FP::ItemRecord record = FP::ItemRecord::of(*result);
            if (record.itemIdentifier.isItem() && record.itemIdentifier != item->identifier) {
                item = &rekey(*item, record.itemIdentifier);
            }
            // Answered at another place than it has here (a conflict copy's name): the name it leaves
            // no longer leads to it. Answered with another version than was sent (the edit went beside
            // it): what the name showed, its size too, is no longer what it holds.
            if (record.filename != item->filename || record.parentItemIdentifier != item->parent || shouldFetchContent) {
                noteChange(*item);
            }
            // Answered at another place than it was sent to: another's file held that place, and the one
            // that holds it now never was what programs here wrote there.
            const bool takesPlace = operation->kind == Operation::Kind::create ||
                                    FP::any(operation->fields & (FP::ItemFields::filename | FP::ItemFields::parentItemIdentifier));
            if (takesPlace && !item->isFolder && !item->deleted && !item->trashed &&
                (record.filename != operation->filename || record.parentItemIdentifier != operation->parent)) {
                // A new file saved over a name that went beside what holds it there (a conflict copy):
                // the file it replaced here stays. (A rename put back where it was leaves what it was to
                // replace to its deletion, which finds it gone when that is why it was put back.)
                if (operation->kind == Operation::Kind::create) giveBackReplaced(item->identifier);
                displace(operation->parent, operation->filename, *item);
            }
            // Saved over here while its change was on its way, and the change met another version:
            // the save was made over what the user had, not over that version, and says so when sent.
            const bool savedOverMeanwhile = shouldFetchContent && item->deleted && item->after.has_value();
            const std::optional<FP::ItemVersion> versionSavedOver = item->version;
            applyProperties(*item, record, FP::contains(operation->fields, FP::ItemFields::contents));
            if (savedOverMeanwhile) item->version = versionSavedOver;
            if (FP::contains(operation->fields, FP::ItemFields::contents) && item->version) {
                // What programs here wrote is what they know: the version it made, or only their own
                // contents when they went beside another's version, which the item shows now.
                item->knownContents = shouldFetchContent ? ownContentsOnly : item->version->contentVersion;
            }
            item->synced = true;
            remoteSeen_[item->identifier] = ++remoteSequence_;
            // An answer that met another computer's version names that one: it was never shown here.
            if (!shouldFetchContent) recordAnswerBelowDeletedFolders(*key, *item);
        } else if (operation->kind == Operation::Kind::create) {
            // Nothing was made of it: it stays here only, unless it was renamed meanwhile (a save
            // through a temporary name), when its new name is sent.
            if (!renamedSince(*item, *operation)) hold(*item, Hold::excluded, nullptr);
        }
        if (result && FP::contains(operation->fields, FP::ItemFields::contents) &&
            FP::contains(item->dirty, FP::ItemFields::contents) && !shouldFetchContent) {
            // Written again while these contents were on their way: the newer edit was made on top of
            // them, not of what the service held before (unless they became a conflict copy).
            item->baseVersion = item->version;
        }
        if (FP::any(operation->fields & (FP::ItemFields::filename | FP::ItemFields::parentItemIdentifier)) ||
            operation->kind == Operation::Kind::create) {
            // The extension now knows the item by the place it was sent with.
            if (item->filename == operation->filename && item->parent == operation->parent) {
                item->formerPlace.reset();
            } else {
                item->formerPlace.emplace(operation->parent, operation->filename);
                relocated_.insert(item->key);
            }
        }
        item->dirty |= stillToSend;
        if (shouldFetchContent && !FP::contains(item->dirty, FP::ItemFields::contents) && writersOf(*item) == 0) {
            removeContentFile(*item);
        }
        if (!FP::contains(item->dirty, FP::ItemFields::contents)) item->baseVersion.reset();
        if (result || operation->kind != Operation::Kind::create) {
            item->hold = Hold::none;
            item->attempts = 0;
            item->retryAt.reset();
        }
        trackPending(*item);
        persist(*item);
    }
    // Stopping: the mount is gone, and nothing is asked of the extension any more.
    if (stopped_) changedPaths_.clear();
    Calls calls = pump();
    finish(lock, std::move(calls));
}

void DomainRuntime::applyOperationError(ReplicaItem& item, const Operation& operation, const std::exception_ptr& error) {
    if (operation.kind == Operation::Kind::modify) item.dirty |= operation.fields & ~(operation.trash ? FP::ItemFields::parentItemIdentifier : FP::ItemFields::none);
    auto e = FP::Error::from(error);
    const FP::Error* framework = e ? &*e : nullptr;
    FP::ItemIdentifier id = item.identifier;
    if (e && e->is(FP::Error::Code::notAuthenticated)) {
        pause();
    } else if (e && e->is(FP::Error::Code::noSuchItem) && operation.kind != Operation::Kind::create) {
        // The item is gone on the other side: a deletion is done; an item with unsent contents is
        // kept as a new item, anything else goes.
        if (operation.kind == Operation::Kind::remove || operation.trash) {
            eraseDeletedHere(id);
        } else {
            keepOrErase(id);
        }
        return;
    } else if (e && (e->is(FP::Error::Code::serverUnreachable) || e->is(FP::Error::Code::cannotSynchronize))) {
        hold(item, Hold::awaitingResolution, framework);
    } else if (e && e->is(FP::Error::Code::excludedFromSync)) {
        hold(item, Hold::excluded, framework);
    } else if (e && e->is(FP::Error::Code::filenameCollision)) {
        hold(item, Hold::collision, framework);
    } else if (e && e->isCore(FP::Error::featureUnsupported)) {
        hold(item, Hold::refused, framework);
    } else {
        hold(item, Hold::retryLater, framework);
    }
    if ((item.hold == Hold::excluded || item.hold == Hold::refused || item.hold == Hold::collision) &&
        renamedSince(item, operation) && !item.deleted && !item.trashed) {
        // The refusal was of the name or place it had when sent; it has another one now.
        hostLog("sync: 名前が変わったので再送 " + id.rawValue());
        item.releaseHold();
    }
    const bool removal = operation.kind == Operation::Kind::remove || operation.trash;
    if ((item.deleted || item.trashed) && !removal) {
        if (!item.synced) {
            // Deleted here while its creation failed: the failure may be an answer lost after the
            // other side made it, so the deletion goes to the extension, which knows what it made.
            item.deleted = true;
            item.trashed = false;
        }
        // Deleted here while a change of it failed: the deletion goes as it is, whatever held the change.
        item.releaseHold();
    }
    if ((item.deleted || item.trashed) && removal && (item.hold == Hold::excluded || item.hold == Hold::refused)) {
        // A refused deletion gives the item back; its folder is listed again for what it held.
        item.deleted = false;
        item.trashed = false;
        item.heldBelow.reset();
        item.hold = Hold::none;
        listed_.erase(item.parent);
        listed_.erase(id);
        persistMeta("listed", std::nullopt);
    }
    trackPending(item);
    persist(item);
}

}  // namespace FileProviderHost

