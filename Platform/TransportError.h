#pragma once
// A failure below HTTP: no answer with a status line came back.
#include <stdexcept>
#include <string>

namespace Platform {

struct TransportError : std::runtime_error {
    enum class Kind {
        timedOut,          // no progress within the request's idle time-out
        cannotConnect,     // refused, unreachable, or the host name did not resolve
        connectionLost,    // the connection broke during the exchange (also a truncated body)
        cancelled,         // the caller's stop token asked to stop
        secureConnection,  // TLS handshake or certificate verification failed
        badURL,            // not an https URL (http only on loopback), or a redirect that leaves the origin
        fileError,         // a body file could not be read or a download file written
        tooLarge,          // the reply's body was larger than the request allows
        other,
    };

    TransportError(Kind kind, const std::string& detail, int systemError = 0)
        : std::runtime_error(detail), kind(kind), systemError(systemError) {}
    Kind kind;
    // The system's error number behind a file error (ENOSPC: the disk is full), 0 when none is known.
    int systemError;
};

// The case name, for log lines ("timedOut", "cannotConnect"…).
inline const char* kindName(TransportError::Kind kind) {
    switch (kind) {
        case TransportError::Kind::timedOut: return "timedOut";
        case TransportError::Kind::cannotConnect: return "cannotConnect";
        case TransportError::Kind::connectionLost: return "connectionLost";
        case TransportError::Kind::cancelled: return "cancelled";
        case TransportError::Kind::secureConnection: return "secureConnection";
        case TransportError::Kind::badURL: return "badURL";
        case TransportError::Kind::fileError: return "fileError";
        case TransportError::Kind::tooLarge: return "tooLarge";
        case TransportError::Kind::other: return "other";
    }
    return "other";
}

}  // namespace Platform
