// The status line orologd gives its manager: what it has done since it
// started, each count after its label and ": ", joined by ", ", in the
// order below. The labels are named here alone: the man page has them
// filled in by CMake, and the tests and the scripts read them from here,
// each line `constexpr char STATUS_NAME[] = "label";`.
#pragma once

constexpr char STATUS_ANSWERED[] = "connessioni servite";
constexpr char STATUS_SHED[] = "inattive chiuse";
constexpr char STATUS_REFUSED[] = "nuove chiuse";
constexpr char STATUS_FAILED_READS[] = "letture fallite";
constexpr char STATUS_FAILED_REPLIES[] = "risposte fallite";
constexpr char STATUS_TIMELESS[] = "senza ora";
constexpr char STATUS_DROPPED[] = "segnalazioni perse";
