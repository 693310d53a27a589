// The credential store of the signed-in user: one secret text per service name and user name,
// kept in the session's Secret Service (the keyring) through libsecret. Over it, the two
// operations the device key shares and the device records use, with the copy-over of entries
// that were written under the program's former service name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrope/support/result.hpp"

namespace vantrope::desktop {

// The service written and read first, and the former one, read only when the first has nothing.
inline constexpr std::string_view kCredentialService = "Vantrope";
inline constexpr std::string_view kLegacyCredentialService = "Pelvorant";

// The store's own descriptions of its failures. The first and the last are followed by the
// reason that the bus or the keyring gave.
inline constexpr std::string_view kSecretServiceUnavailableText =
    "자격 증명 저장소(Secret Service)를 사용할 수 없습니다: ";
inline constexpr std::string_view kNoDefaultKeyringText = "자격 증명 저장소에 기본 키링이 없습니다";
inline constexpr std::string_view kKeyringLockedText = "자격 증명 저장소의 키링이 잠겨 있습니다";
inline constexpr std::string_view kSecretServiceTimedOutText =
    "자격 증명 저장소가 제시간에 응답하지 않았습니다";
inline constexpr std::string_view kCredentialNameText =
    "자격 증명 이름은 NUL 문자가 없는 UTF-8 텍스트여야 합니다";
inline constexpr std::string_view kSecretServiceErrorText = "자격 증명 저장소 오류: ";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret kept under (service, user); nothing when there is no such entry; the store's own
  // description when it cannot be asked (no store, a locked keyring, no answer in time).
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view user) = 0;
  // Keeps the secret under (service, user), replacing an earlier one; the store's own
  // description when it refuses.
  virtual Result<void> write(std::string_view service, std::string_view user,
                             std::string_view secret) = 0;
  // Removes the entry under (service, user); an entry that is not there is no failure.
  virtual Result<void> remove(std::string_view service, std::string_view user) = 0;
};

// How long one read or write may wait for the Secret Service before it gives up. A keyring that
// answers at all answers in milliseconds; this only bounds a stuck one.
inline constexpr std::chrono::milliseconds kSecretServiceTimeLimit{5000};

// The Secret Service of the session bus. Entries carry the string attributes `service` and
// `user` and go to the default collection. A locked keyring is never unlocked from here (that
// would ask the user in a prompt): it refuses like an absent one, and so does a session without
// a bus or without a Secret Service on it. Safe to use from several threads at once.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds time_limit = kSecretServiceTimeLimit)
      : time_limit_(time_limit) {}

  Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override;
  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override;
  Result<void> remove(std::string_view service, std::string_view user) override;

 private:
  std::chrono::milliseconds time_limit_;
};

// The pair `read_credential` / `write_credential`, handed as one object to the code that keeps
// secrets in the store (device key shares, device records).
class CredentialAccess {
 public:
  explicit CredentialAccess(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

  // The secret under "Vantrope", else the one under "Pelvorant", which is then copied to
  // "Vantrope" (a failure of that copy is ignored; the former entry stays) unless "Vantrope"
  // could not be read at all. Every failure of the store reads as nothing.
  std::optional<std::string> read_credential(std::string_view user) const;
  // Keeps the secret under "Vantrope"; a refusal is the store's own description of it.
  Result<void> write_credential(std::string_view user, std::string_view secret) const;
  // Removes the entry under "Vantrope" alone, as a failed seal takes back the share it kept.
  Result<void> remove_credential(std::string_view user) const;

 private:
  std::shared_ptr<CredentialStore> store_;
};

// The access the program uses: over the session's Secret Service.
CredentialAccess credential_access();

}  // namespace vantrope::desktop
