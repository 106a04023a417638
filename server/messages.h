// What orologd says on standard error, in the form perror writes. Each
// message ends in a newline, so that the ": reason" that follows stands on a
// line of its own: the two-line form orologd(8) shows, which those who read
// or filter the log rely on.
#pragma once

constexpr char BIND_FAILED[] = "Bind non riuscita\n";
constexpr char LISTEN_FAILED[] = "Listen non riuscita\n";
constexpr char ACCEPT_FAILED[] = "Errore in fase di accettazione: \n";
constexpr char WAIT_FAILED[] = "Errore in fase di attesa: \n";
constexpr char CLIENT_FAILED[] = "Errore in fase di comunicazione con il client: \n";
constexpr char TIME_FAILED[] = "Errore in fase di lettura dell'ora: \n";
constexpr char PRIVILEGES_FAILED[] = "Rinuncia ai privilegi non riuscita\n";
constexpr char FILTER_REFUSED[] = "Filtro delle chiamate di sistema non installato\n";
constexpr char CALL_REFUSED[] = "Chiamata di sistema non permessa\n";
// The reason a summary gives, in place of the system's, for the reports of
// its kind held back: orologd(8) says when.
constexpr char HELD_BACK[] = "altre %llu segnalazioni taciute nell'ultimo secondo";
