#pragma once

// A signing provider for tests: lists the certificates a test gives it, answers each signature
// with what the test queued (or with its fallback), and records every call with the PIN it got.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel_sign_core/provider.hpp"

namespace korvel_sign_core::testing {

class FakeProvider final : public SigningProvider {
 public:
  // Answers one signature; may throw to play a job that ends abnormally.
  using Answer = std::function<Result<Bytes>(const CertificateRef&, const Bytes&)>;

  struct Call {
    std::string certificate_id;
    std::string pin;  // the PIN as the provider saw it
    Bytes data;
  };

  explicit FakeProvider(Answer fallback = nullptr) : fallback_(std::move(fallback)) {}

  void set_certificates(std::vector<CertificateRef> certificates) {
    std::lock_guard lock(mutex_);
    certificates_ = std::move(certificates);
  }
  // Queues the answer of the next signature.
  void next(Answer answer) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(answer));
  }
  void next_error(Error error) {
    next([error](const CertificateRef&, const Bytes&) -> Result<Bytes> { return error; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string_view kind() const override { return "fake"; }

  Result<std::vector<CertificateRef>> list_certificates() const override {
    std::lock_guard lock(mutex_);
    return certificates_;
  }

  Result<Bytes> sign(const CertificateRef& certificate, const SecretString& pin,
                     const Bytes& data) const override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({certificate.id, std::string(pin.expose()), data});
      if (!queued_.empty()) {
        answer = std::move(queued_.front());
        queued_.pop_front();
      } else {
        answer = fallback_;
      }
    }
    if (!answer) return Error::pkcs11("Sign", "nenhuma resposta preparada");
    return answer(certificate, data);
  }

 private:
  Answer fallback_;
  mutable std::mutex mutex_;
  std::vector<CertificateRef> certificates_;
  mutable std::deque<Answer> queued_;
  mutable std::vector<Call> calls_;
};

}  // namespace korvel_sign_core::testing
