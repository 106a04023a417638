// What orologq says on standard error, in the form perror writes. Each
// message ends in a newline, so that the ": reason" that follows stands on a
// line of its own: the two-line form orologq(1) shows.
#pragma once

constexpr char CONNECT_FAILED[] = "Errore in fase di connessione: \n";
constexpr char SEND_FAILED[] = "Errore in fase di invio comando: \n";
constexpr char RECEIVE_FAILED[] = "Errore in fase di ricezione: \n";
constexpr char WRITE_FAILED[] = "Errore in fase di scrittura: \n";
