#include "trust/contentcheck.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace trust {

namespace {

// Bytes hashed on the caller's thread before a background thread is worth it.
constexpr uint64_t kBackgroundFrom = 1 << 20;
// What the background thread takes at a time, and how much may wait for it (a
// download that outruns the hash then waits: memory stays bounded).
constexpr size_t kPiece = 256 << 10;
constexpr size_t kMaxWaiting = 16;

platform::Error NotPublished(const std::string& what) {
    return platform::Error(platform::Error::Kind::kNotPublished,
                           "its contents were not the published ones (" + what + ")");
}

}  // namespace

class BackgroundHash {
  public:
    explicit BackgroundHash(Sha256& hash) : hash_(hash), thread_([this] { Run(); }) {}
    ~BackgroundHash() { Stop(); }

    void Add(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const size_t n = std::min(size, kPiece - filling_.size());
            filling_.insert(filling_.end(), p, p + n);
            p += n;
            size -= n;
            if (filling_.size() == kPiece)
                Hand();
        }
    }

    // Every byte added is in the hash once this returns; the thread has ended.
    void Stop() {
        if (!thread_.joinable())
            return;
        if (!filling_.empty())
            Hand();
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    void Hand() {
        std::vector<uint8_t> next;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return waiting_.size() < kMaxWaiting; });
            waiting_.push_back(std::move(filling_));
            if (!spare_.empty()) {
                next = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        cv_.notify_all();
        next.clear();
        next.reserve(kPiece);
        filling_ = std::move(next);
    }

    void Run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty())
                return;  // stopping, and everything handed over is hashed
            std::vector<uint8_t> piece = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            cv_.notify_all();
            hash_.Update(piece.data(), piece.size());
            lock.lock();
            spare_.push_back(std::move(piece));
        }
    }

    Sha256& hash_;
    std::vector<uint8_t> filling_;  // the caller's
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> waiting_;
    std::vector<std::vector<uint8_t>> spare_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the rest is ready
};

StreamHash::StreamHash(uint64_t expectedSize) : expectedSize_(expectedSize) {}

StreamHash::~StreamHash() = default;

void StreamHash::Add(const void* data, size_t size) {
    if (!background_ && received_ + size > kBackgroundFrom &&
        (expectedSize_ == 0 || expectedSize_ > 2 * kBackgroundFrom)) {
        try {
            background_ = std::make_unique<BackgroundHash>(hash_);
        } catch (const std::system_error&) {
            // No thread to be had: the hash goes on here.
        }
    }
    if (background_)
        background_->Add(data, size);
    else
        hash_.Update(data, size);
    received_ += size;
}

platform::Expected<Digest> StreamHash::Finish() {
    if (background_) {
        background_->Stop();
        background_.reset();
    }
    return hash_.Final();
}

platform::Expected<Digest> StreamHash::SoFar() {
    // The thread ends with every byte handed to it hashed; the next Add starts another.
    if (background_) {
        background_->Stop();
        background_.reset();
    }
    return hash_.SoFar();
}

ContentCheck::ContentCheck(uint64_t size, const Digest& sha256)
    : size_(size), sha256_(sha256), hash_(size) {}

bool ContentCheck::Add(const void* data, size_t size) {
    if (overrun_ || size > size_ - hash_.received()) {
        overrun_ = true;
        return false;
    }
    hash_.Add(data, size);
    return true;
}

platform::Status ContentCheck::Finish() {
    auto digest = hash_.Finish();
    if (overrun_)
        return NotPublished("longer than the listed " + std::to_string(size_) + " bytes");
    if (hash_.received() != size_)
        return NotPublished(std::to_string(hash_.received()) + " bytes instead of the listed " +
                            std::to_string(size_));
    if (!digest)
        return std::move(digest).error();
    if (*digest != sha256_)
        return NotPublished("SHA-256 " + ToHex(*digest) + ", listed " + ToHex(sha256_));
    return {};
}

}  // namespace trust
