// The key list: key schedules for an account's encryption type, key names and the generic key.

#include "corvath/builtin_keys.h"
#include "corvath/key_manager.h"
#include "corvath/sha512.h"
#include "quarnel/openssl_exception.h"

namespace Corvath {

namespace {

// Sixteen characters, so it can never equal a name from keyName, which is 64 bytes.
const char kGenericKeyName[] = "ULVO_GENERIC_KEY";

// Each call builds a new schedule; setupGenericKey throws when the schedule refuses the built-in
// key, so the caller gets either a complete entry or an exception.
KeyManager::EncryptionKey genericEntry() {
    auto schedule = std::make_shared<BlowfishSchedule>();
    KeyManager::setupGenericKey(schedule.get());
    KeyManager::EncryptionKey key;
    key.type = KeyManager::BLOWFISH;
    key.blowfish = std::move(schedule);
    key.name = kGenericKeyName;
    return key;
}

}  // namespace

bool KeyManager::setupKey(bool encrypt, BlowfishSchedule* blowfish, AESSchedule* aes, std::string material) {
    if (material.empty())
        return false;
    // Blowfish accepts at most 56 bytes, and material is a copy, so cutting it leaves the caller's
    // string alone. Example: 70 bytes become 56, of which AES uses the first 32; 20 bytes fail
    // whenever aes is given.
    if (material.size() > 56)
        material.resize(56);
    if (aes && material.size() < 32)
        return false;
    if (blowfish && !blowfish->set(material))
        return false;
    if (aes && !aes->set(encrypt, material))
        return false;
    return true;
}

std::string KeyManager::keyName(int type, const std::string& material) {
    // The whole material is hashed, not the 56 bytes setupKey keeps: type 1 and "abc" hash "1abc".
    // Two materials alike in their first 56 bytes thus get the same Blowfish schedule but
    // different names.
    return sha512(sha512(std::to_string(type) + material));
}

void KeyManager::setupGenericKey(BlowfishSchedule* schedule) {
    if (!schedule->set(BuiltinKeys::genericKey()))
        QUARNEL_THROW(Quarnel::OpenSSLException("generic key refused"));
}

void KeyManager::appendGenericKey(std::string& bytes) { bytes += BuiltinKeys::genericKey(); }

KeyManager::UserKeyList KeyManager::filterKeys(UserKeyList list, int kind) {
    // list is a copy, so moving pairs out of it leaves the caller's list intact.
    UserKeyList result;
    for (auto& pair : list)
        if (pair.first == kind)
            result.push_back(std::move(pair));
    return result;
}

void KeyManager::makeEncryptionKeys(int type, const UserKeyList& userKeys, EncryptionKeys& out) {
    if (type != 0 && type != 1 && type != 17)
        QUARNEL_THROW(UnknownEncryptionTypeException());
    if (type == 0) {
        out.push_back(genericEntry());
        return;
    }
    // Entries collect here and reach out only at the end, so a throw from genericEntry appends
    // nothing.
    EncryptionKeys keys;
    // The order of kinds, 3, 1, 0, 2, is the order of entries in the list. Only kind 3 gives AES
    // entries; it gives Blowfish entries as well, named apart by the type text.
    const UserKeyList groups[] = {filterKeys(userKeys, 3), filterKeys(userKeys, 1), filterKeys(userKeys, 0),
                                  filterKeys(userKeys, 2)};
    if (type == 17) {
        for (const auto& [kind, material] : groups[0]) {
            auto decrypt = std::make_shared<AESSchedule>();
            auto encrypt = std::make_shared<AESSchedule>();
            // Material under 32 bytes gives no AES entry but may still give a Blowfish one below.
            if (!setupKey(false, nullptr, decrypt.get(), material) || !setupKey(true, nullptr, encrypt.get(), material))
                continue;
            EncryptionKey key;
            key.type = AES;
            key.aesDecrypt = std::move(decrypt);
            key.aesEncrypt = std::move(encrypt);
            key.name = keyName(AES, material);
            keys.push_back(std::move(key));
        }
    }
    for (const UserKeyList& group : groups) {
        for (const auto& [kind, material] : group) {
            auto schedule = std::make_shared<BlowfishSchedule>();
            if (!setupKey(false, schedule.get(), nullptr, material))
                continue;
            EncryptionKey key;
            key.type = BLOWFISH;
            key.blowfish = std::move(schedule);
            key.name = keyName(BLOWFISH, material);
            keys.push_back(std::move(key));
        }
    }
    // The user's own keys are usable without the generic key; a list that would hold nothing else needs it.
    if (!BuiltinKeys::get()->genericKey.empty() || keys.empty())
        keys.push_back(genericEntry());
    out.insert(out.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
}

}  // namespace Corvath
