// Why something failed, carried from the call that failed to where a person reads
// it (a message box's second line, a tool's standard error, the log).
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

class Error {
  public:
    enum class Kind {
        kIo,            // a system call failed; code() is its errno
        kNoSpace,       // the file system is full (ENOSPC, EDQUOT)
        kNetwork,       // the transfer failed; code() is libcurl's CURLcode
        kHttpStatus,    // the server answered with a status that is no file; code() is it
        kArchive,       // a ZIP archive or entry is unacceptable; code() is the ZipCause
        kBadData,       // what arrived is not what was expected (a manifest, a size, a hash)
        kNotPublished,  // a file's bytes are not those its signed list gives
        kCancelled,     // the player closed the window, or the run was stopped
        kBusy,          // another run holds the installation
        kOutOfMemory,
    };

    Error() = default;
    Error(Kind kind, std::string cause, int code = 0)
        : kind_(kind), code_(code), cause_(std::move(cause)) {}

    // From an errno value: ENOSPC and EDQUOT become kNoSpace. `what` says what was
    // being done ("writing data/ui/x.bmp").
    static Error FromErrno(int err, std::string what = {});
    // What the next FromErrno(EXDEV) on this thread gives as its cause: set by the
    // writes held beneath the installation (beneath.h) when a name would leave it.
    static void NoteEscape(std::string why);
    static Error Cancelled() { return Error(Kind::kCancelled, "cancelled"); }

    Kind kind() const { return kind_; }
    int code() const { return code_; }
    const std::string& cause() const { return cause_; }
    const std::string& context() const { return context_; }
    bool IsNoSpace() const { return kind_ == Kind::kNoSpace; }
    bool IsCancelled() const { return kind_ == Kind::kCancelled; }

    // Puts what the caller was doing in front of the context, as the error passes up
    // ("data/ui/citadel.zip" then "x.bmp" reads "data/ui/citadel.zip: x.bmp: ...").
    Error& In(const std::string& where) &;
    Error&& In(const std::string& where) &&;

    // One line for people: "context: cause". Control bytes in it are escaped.
    std::string Message() const;

    // Words a player reads instead of the cause, when the call that failed knew
    // better ones ("the connection dropped after 13.3 of 60.0 MB"); the cause, a
    // library's own wording, then goes to the log only.
    Error& Say(std::string words) &;
    Error&& Say(std::string words) &&;
    const std::string& words() const { return words_; }
    // "context: words" when there are words, else Message().
    std::string ForPlayer() const;

  private:
    Kind kind_ = Kind::kIo;
    int code_ = 0;
    std::string cause_;
    std::string context_;
    std::string words_;
};

// The value of a successful call, or why it failed.
template <class T>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
    Expected(Error error) : v_(std::move(error)) {}  // NOLINT: implicit on purpose

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
  public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

  private:
    std::optional<Error> error_;
};

using Status = Expected<void>;

// Escapes control bytes (below 0x20, 0x7F and the C1 range 0x80-0x9F when they do
// not belong to a valid UTF-8 sequence) as \xNN, so that names from archives and
// servers cannot move a terminal's cursor or change its state.
std::string Printable(const std::string& text);

}  // namespace platform
