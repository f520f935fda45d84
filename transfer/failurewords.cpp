/*
 * Puts failed requests into words and sorts them by whether they may pass. NetworkWords and
 * StatusWords build the sentence from a libcurl code or an HTTP status; the predicates and
 * WaitCause later judge a platform::Error by its kind and code. The two halves are tied together
 * by the opening words of the dropped and stalled sentences, which DroppedMidway looks for in the
 * error's text.
 */
#include "transfer/failurewords.h"

#include <curl/curl.h>

#include <cerrno>
#include <cmath>

#include "transfer/transferstatus.h"

namespace transfer {

namespace {

// "13.3 of 60.0 MB", or "13.3 MB" when the size is not known.
std::string HowFar(const RequestFacts& facts) {
    if (!facts.size)
        return FormatSize(facts.received);
    std::string pair = FormatSizePair(facts.received, *facts.size);
    // The pair is changed only if it holds " / "; any other form is returned as it came.
    if (const size_t slash = pair.find(" / "); slash != std::string::npos)
        pair.replace(slash, 3, " of ");
    return pair;
}

// Rounds to the nearest whole second, so 29.6 reads "30 s" and 0.4 reads "0 s".
std::string Seconds(double seconds) {
    return std::to_string(static_cast<long>(std::lround(seconds))) + " s";
}

std::string Host(const RequestFacts& facts) {
    return facts.host.empty() ? std::string("the server") : facts.host;
}

// The codes that count as a lost connection, shared by NetworkWords, PassingFailure and
// DroppedMidway; a code added here changes all three.
bool IsDropCode(int code) {
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// NetworkWords starts its sentences with these and DroppedMidway recognises them by it, so both
// must go on using the same constants.
constexpr char kDroppedAfter[] = "the connection dropped after ";
constexpr char kStalledAfter[] = "the download stalled after ";

bool StartsWith(const std::string& text, const char* start) {
    return text.rfind(start, 0) == 0;
}

}  // namespace

// The host of an address: between "//" and the next '/', ':' or '?', past any
// "user@".
std::string HostOf(const std::string& url) {
    // An address without "//" is read from its first character.
    size_t from = url.find("//");
    from = from == std::string::npos ? 0 : from + 2;
    size_t to = url.find_first_of("/?#", from);
    std::string authority =
        url.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (const size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    // An IPv6 address has colons of its own, so it is taken up to its bracket; cutting at the
    // first ':' would leave only a piece of it.
    if (!authority.empty() && authority[0] == '[')
        return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}
std::string NetworkWords(int curlCode, const RequestFacts& facts) {
    const std::string host = Host(facts);
    switch (curlCode) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "host not found: " + host;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "the proxy's host was not found";
        case CURLE_COULDNT_CONNECT:
            // libcurl gives one code for every failed connect; the socket's errno tells an
            // unreachable network from a refusal.
            if (facts.osErrno == ENETUNREACH || facts.osErrno == EHOSTUNREACH)
                return host + " cannot be reached from this network";
            return host + " refused the connection";
        case CURLE_OPERATION_TIMEDOUT:
            // Headers alone are enough for a stall, even with no bytes received. The later cases
            // are therefore timeouts before any answer, split by whether a connection was made.
            if (facts.received > 0 || facts.answered)
                return kStalledAfter + HowFar(facts) + ": nothing arrived for " +
                       Seconds(static_cast<double>(facts.stallSeconds)) + " or more";
            if (!facts.connected)
                return "no answer from " + host + " in " + Seconds(facts.seconds);
            return "no answer in " + Seconds(facts.seconds);
        case CURLE_PEER_FAILED_VERIFICATION:
            return "the secure connection to " + host +
                   " was refused: its certificate is not valid";
        case CURLE_SSL_CONNECT_ERROR:
            return "no secure connection could be made to " + host;
        default:
            break;
    }
    if (IsDropCode(curlCode)) {
        // Without any bytes the sentence lacks the dropped prefix, so DroppedMidway is false for
        // it.
        if (facts.received > 0)
            return kDroppedAfter + HowFar(facts);
        return host + " closed the connection without answering";
    }
    return "the transfer from " + host + " failed";
}

std::string StatusWords(long status) {
    const std::string code = std::to_string(status);
    switch (status) {
        case 404:
        case 410:
            return "the server has no such file (" + code + ")";
        case 403:
            return "the server refused access to it (403)";
        case 401:
        case 407:
            return "the server asks for a login (" + code + ")";
        case 408:
        case 429:
            return "the server was too busy to answer (" + code + ")";
        default:
            break;
    }
    if (status >= 500 && status < 600)
        return "a server error (" + code + ")";
    return "the server answered with status " + code;
}

bool PassingFailure(const platform::Error& why) {
    using Kind = platform::Error::Kind;
    // code() holds an HTTP status for this kind and a libcurl code for kNetwork, so the kind has
    // to be settled before the number is read.
    if (why.kind() == Kind::kHttpStatus)
        return why.code() == 408 || why.code() == 429 || (why.code() >= 500 && why.code() < 600);
    if (why.kind() != Kind::kNetwork)
        return false;
    switch (why.code()) {
        case CURLE_OK:  // the server sent no response
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return IsDropCode(why.code());
    }
}

// The code alone cannot tell a drop midway from one before any answer; the prefix of the words
// does. An error whose words were built elsewhere or reworded gives false.
bool DroppedMidway(const platform::Error& why) {
    return why.kind() == platform::Error::Kind::kNetwork &&
           (IsDropCode(why.code()) || why.code() == CURLE_OPERATION_TIMEDOUT) &&
           (StartsWith(why.words(), kDroppedAfter) || StartsWith(why.words(), kStalledAfter));
}

// A timeout is not counted, since its code does not say whether a connection was made.
bool NoConnection(const platform::Error& why) {
    return why.kind() == platform::Error::Kind::kNetwork &&
           (why.code() == CURLE_COULDNT_CONNECT || why.code() == CURLE_COULDNT_RESOLVE_HOST);
}

// Meant for failures that PassingFailure accepts. Of those statuses only 408 and 429 lie below
// 500, so 503 reads "Server error" and 429 "Server busy"; a 404 would also read "Server busy".
std::string WaitCause(const platform::Error& why) {
    if (why.kind() == platform::Error::Kind::kHttpStatus)
        return why.code() >= 500 ? "Server error" : "Server busy";
    switch (why.code()) {
        case CURLE_COULDNT_CONNECT:
            return "Connection refused";
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Host not found";
        case CURLE_OPERATION_TIMEDOUT:
            return DroppedMidway(why) ? "Download stalled" : "No answer";
        default:
            return "Connection lost";
    }
}

}  // namespace transfer
