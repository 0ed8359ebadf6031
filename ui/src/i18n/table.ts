// Every text the page shows, keyed by its English wording, with its Albanian, Italian and Romanian forms.
// Albanian addresses the person formally (ju) with short imperatives on buttons; Italian and Romanian use
// the informal tu. Product names (Dovra Remote, Dovra Gate) and the wording of other programs' own
// dialogs and settings, where those programs show them in English, stay as they are.
import type { Translations } from "./translate";

export const kTable: Translations = {
  "Let someone you trust help you on this Mac.": {
    sq: "Lejo dikë të besuar t'ju ndihmojë në këtë Mac.",
    it: "Fatti aiutare su questo Mac da una persona di fiducia.",
    ro: "Lasă pe cineva de încredere să te ajute pe acest Mac.",
  },
  "{name} is controlling this Mac": {
    sq: "{name} po e kontrollon këtë Mac",
    it: "{name} sta controllando questo Mac",
    ro: "{name} controlează acest Mac",
  },
  "{name} is viewing this Mac": {
    sq: "{name} po e shikon këtë Mac",
    it: "{name} sta visualizzando questo Mac",
    ro: "{name} vizualizează acest Mac",
  },
  "You can end the session at any time.": {
    sq: "Seancën mund ta mbyllni në çdo kohë.",
    it: "Puoi terminare la sessione in qualsiasi momento.",
    ro: "Poți încheia sesiunea oricând.",
  },
  "End session": { sq: "Mbyll seancën", it: "Termina sessione", ro: "Încheie sesiunea" },
  "Your ID": { sq: "ID-ja juaj", it: "Il tuo ID", ro: "ID-ul tău" },
  "Session code": { sq: "Kodi i seancës", it: "Codice di sessione", ro: "Codul sesiunii" },
  Copy: { sq: "Kopjo", it: "Copia", ro: "Copiază" },
  Copied: { sq: "U kopjua", it: "Copiato", ro: "Copiat" },
  "Give these to the person helping you. They connect from Dovra Gate and can see or control this Mac only after you accept.":
    {
      sq: "Jepjani këto personit që ju ndihmon. Ata lidhen përmes Dovra Gate dhe mund ta shohin ose ta kontrollojnë këtë Mac vetëm pasi të pranoni.",
      it: "Comunica questi dati alla persona che ti aiuta. Si collega da Dovra Gate e può vedere o controllare questo Mac solo dopo che avrai accettato.",
      ro: "Dă aceste date persoanei care te ajută. Se conectează din Dovra Gate și poate vedea sau controla acest Mac doar după ce accepți.",
    },
  "In a session": { sq: "Në seancë", it: "Sessione in corso", ro: "Sesiune în curs" },
  "Ready for a connection": {
    sq: "Gati për lidhje",
    it: "Pronto per una connessione",
    ro: "Pregătit pentru o conexiune",
  },
  "New code": { sq: "Kod i ri", it: "Nuovo codice", ro: "Cod nou" },
  "Connecting to the Dovra server…": {
    sq: "Po lidhet me serverin Dovra…",
    it: "Connessione al server Dovra…",
    ro: "Se conectează la serverul Dovra…",
  },
  "Allow on this Mac": { sq: "Lejoni në këtë Mac", it: "Consenti su questo Mac", ro: "Permite pe acest Mac" },
  "Screen Recording": {
    sq: "Regjistrimi i ekranit",
    it: "Registrazione schermo",
    ro: "Înregistrarea ecranului",
  },
  "Needed so they can see the screen.": {
    sq: "Nevojitet që ata të shohin ekranin.",
    it: "Serve perché possa vedere lo schermo.",
    ro: "Necesar ca să poată vedea ecranul.",
  },
  "Restart Dovra Remote": { sq: "Rinis Dovra Remote", it: "Riavvia Dovra Remote", ro: "Repornește Dovra Remote" },
  Allow: { sq: "Lejo", it: "Consenti", ro: "Permite" },
  Accessibility: { sq: "Qasshmëria", it: "Accessibilità", ro: "Accesibilitate" },
  "Only if they should use the keyboard and mouse.": {
    sq: "Vetëm nëse ata duhet të përdorin tastierën dhe miun.",
    it: "Solo se deve usare tastiera e mouse.",
    ro: "Doar dacă trebuie să folosească tastatura și mouse-ul.",
  },
  "Turn on Dovra Remote in System Settings ▸ Privacy & Security ▸ Screen & System Audio Recording, then restart Dovra Remote.":
    {
      sq: "Aktivizoni Dovra Remote te System Settings ▸ Privacy & Security ▸ Screen & System Audio Recording, pastaj rinisni Dovra Remote.",
      it: "Attiva Dovra Remote in Impostazioni di Sistema ▸ Privacy e sicurezza ▸ Registrazione schermo e audio di sistema, poi riavvia Dovra Remote.",
      ro: "Activează Dovra Remote în Configurări sistem ▸ Confidențialitate și securitate ▸ Înregistrare ecran și audio sistem, apoi repornește Dovra Remote.",
    },
  "They ended the session.": {
    sq: "Personi tjetër e mbylli seancën.",
    it: "L'altra persona ha terminato la sessione.",
    ro: "Cealaltă persoană a încheiat sesiunea.",
  },
  "You ended the session.": {
    sq: "Ju e mbyllët seancën.",
    it: "Hai terminato la sessione.",
    ro: "Ai încheiat sesiunea.",
  },
  "The session ended: {reason}": {
    sq: "Seanca u mbyll: {reason}",
    it: "La sessione è terminata: {reason}",
    ro: "Sesiunea s-a încheiat: {reason}",
  },
  "Downloading the update… {p}%": {
    sq: "Po shkarkohet përditësimi… {p}%",
    it: "Download dell'aggiornamento… {p}%",
    ro: "Se descarcă actualizarea… {p}%",
  },
  "Downloading the update…": {
    sq: "Po shkarkohet përditësimi…",
    it: "Download dell'aggiornamento…",
    ro: "Se descarcă actualizarea…",
  },
  "Version {v} is available.": {
    sq: "Versioni {v} është gati.",
    it: "È disponibile la versione {v}.",
    ro: "Versiunea {v} este disponibilă.",
  },
  "Install and restart": { sq: "Instalo dhe rinis", it: "Installa e riavvia", ro: "Instalează și repornește" },
  Licences: { sq: "Licencat", it: "Licenze", ro: "Licențe" },
  Language: { sq: "Gjuha", it: "Lingua", ro: "Limba" },
  "Connection request": { sq: "Kërkesë për lidhje", it: "Richiesta di connessione", ro: "Cerere de conectare" },
  "{name} wants to connect to this Mac": {
    sq: "{name} dëshiron të lidhet me këtë Mac",
    it: "{name} vuole collegarsi a questo Mac",
    ro: "{name} vrea să se conecteze la acest Mac",
  },
  Someone: { sq: "Dikush", it: "Qualcuno", ro: "Cineva" },
  "They entered this Mac's ID and session code. Choose what they may do; you can end the session at any time.": {
    sq: "Ata futën ID-në dhe kodin e seancës së këtij Mac-u. Zgjidhni çfarë mund të bëjnë; seancën mund ta mbyllni në çdo kohë.",
    it: "Ha inserito l'ID e il codice di sessione di questo Mac. Scegli cosa può fare; puoi terminare la sessione in qualsiasi momento.",
    ro: "A introdus ID-ul și codul de sesiune ale acestui Mac. Alege ce poate face; poți încheia sesiunea oricând.",
  },
  "Dovra Remote may not record the screen yet, so they would see nothing. Allow Screen Recording first.": {
    sq: "Dovra Remote nuk ka ende leje të regjistrojë ekranin, ndaj ata nuk do të shihnin asgjë. Lejoni fillimisht Regjistrimin e ekranit.",
    it: "Dovra Remote non può ancora registrare lo schermo, quindi non vedrebbe nulla. Consenti prima la Registrazione schermo.",
    ro: "Dovra Remote nu are încă voie să înregistreze ecranul, deci nu ar vedea nimic. Permite mai întâi Înregistrarea ecranului.",
  },
  "To let them use the keyboard and mouse, macOS asks you to allow Dovra Remote in Accessibility the first time.": {
    sq: "Që ata të përdorin tastierën dhe miun, herën e parë macOS do t'ju kërkojë të lejoni Dovra Remote te Qasshmëria.",
    it: "Perché possa usare tastiera e mouse, la prima volta macOS ti chiede di consentire Dovra Remote in Accessibilità.",
    ro: "Ca să poată folosi tastatura și mouse-ul, macOS îți cere prima dată să permiți Dovra Remote în Accesibilitate.",
  },
  Decline: { sq: "Refuzo", it: "Rifiuta", ro: "Refuză" },
  "View only": { sq: "Vetëm shikim", it: "Solo visione", ro: "Doar vizualizare" },
  "Allow control": { sq: "Lejo kontrollin", it: "Consenti il controllo", ro: "Permite controlul" },
  "Remote session": { sq: "Seancë në distancë", it: "Sessione remota", ro: "Sesiune la distanță" },
  "End the session first.": {
    sq: "Mbyllni fillimisht seancën.",
    it: "Termina prima la sessione.",
    ro: "Încheie mai întâi sesiunea.",
  },
  "That request is no longer waiting.": {
    sq: "Kjo kërkesë nuk pret më.",
    it: "Questa richiesta non è più in attesa.",
    ro: "Această cerere nu mai așteaptă.",
  },
  "Dovra Remote is not connected to the server.": {
    sq: "Dovra Remote nuk është i lidhur me serverin.",
    it: "Dovra Remote non è collegato al server.",
    ro: "Dovra Remote nu este conectat la server.",
  },
  "That request waited too long. Ask them to connect again.": {
    sq: "Kjo kërkesë priti shumë gjatë. Kërkojuni të lidhen sërish.",
    it: "Questa richiesta ha atteso troppo. Chiedigli di collegarsi di nuovo.",
    ro: "Cererea a așteptat prea mult. Roagă-i să se conecteze din nou.",
  },
  "Allow Screen Recording for Dovra Remote first, then restart Dovra Remote.": {
    sq: "Lejoni fillimisht Regjistrimin e ekranit për Dovra Remote, pastaj rinisni Dovra Remote.",
    it: "Consenti prima la Registrazione schermo per Dovra Remote, poi riavvia Dovra Remote.",
    ro: "Permite mai întâi Înregistrarea ecranului pentru Dovra Remote, apoi repornește Dovra Remote.",
  },
  "No connection to the Dovra server. Check the internet connection; Dovra Remote keeps trying.": {
    sq: "Nuk ka lidhje me serverin Dovra. Kontrolloni internetin; Dovra Remote vazhdon të provojë.",
    it: "Nessuna connessione al server Dovra. Controlla la connessione a internet; Dovra Remote continua a riprovare.",
    ro: "Nu există conexiune la serverul Dovra. Verifică internetul; Dovra Remote încearcă în continuare.",
  },
  "Messages with the person helping you appear here.": {
    sq: "Këtu shfaqen mesazhet me personin që ju ndihmon.",
    it: "Qui compaiono i messaggi con la persona che ti aiuta.",
    ro: "Aici apar mesajele cu persoana care te ajută.",
  },
  "Write a message…": { sq: "Shkruani një mesazh…", it: "Scrivi un messaggio…", ro: "Scrie un mesaj…" },
  Message: { sq: "Mesazh", it: "Messaggio", ro: "Mesaj" },
  Send: { sq: "Dërgo", it: "Invia", ro: "Trimite" },
  "Send files…": { sq: "Dërgo skedarë…", it: "Invia file…", ro: "Trimite fișiere…" },
  "Show in Finder": { sq: "Shfaqe te Finder", it: "Mostra nel Finder", ro: "Arată în Finder" },
  sent: { sq: "u dërgua", it: "inviato", ro: "trimis" },
  stopped: { sq: "u ndal", it: "interrotto", ro: "oprit" },
  "No session is running.": {
    sq: "Nuk ka seancë aktive.",
    it: "Nessuna sessione in corso.",
    ro: "Nu rulează nicio sesiune.",
  },
  "Only received files are shown.": {
    sq: "Shfaqen vetëm skedarët e marrë.",
    it: "Si mostrano solo i file ricevuti.",
    ro: "Se arată doar fișierele primite.",
  },
  "Let someone you trust help you on this PC.": {
    sq: "Lejo dikë të besuar t'ju ndihmojë në këtë kompjuter.",
    it: "Fatti aiutare su questo PC da una persona di fiducia.",
    ro: "Lasă pe cineva de încredere să te ajute pe acest PC.",
  },
  "{name} is controlling this PC": {
    sq: "{name} po e kontrollon këtë kompjuter",
    it: "{name} sta controllando questo PC",
    ro: "{name} controlează acest PC",
  },
  "{name} is viewing this PC": {
    sq: "{name} po e shikon këtë kompjuter",
    it: "{name} sta visualizzando questo PC",
    ro: "{name} vizualizează acest PC",
  },
  "Give these to the person helping you. They connect from Dovra Gate and can see or control this PC only after you accept.":
    {
      sq: "Jepjani këto personit që ju ndihmon. Ata lidhen përmes Dovra Gate dhe mund ta shohin ose ta kontrollojnë këtë kompjuter vetëm pasi të pranoni.",
      it: "Comunica questi dati alla persona che ti aiuta. Si collega da Dovra Gate e può vedere o controllare questo PC solo dopo che avrai accettato.",
      ro: "Dă aceste date persoanei care te ajută. Se conectează din Dovra Gate și poate vedea sau controla acest PC doar după ce accepți.",
    },
  "{name} wants to connect to this PC": {
    sq: "{name} dëshiron të lidhet me këtë kompjuter",
    it: "{name} vuole collegarsi a questo PC",
    ro: "{name} vrea să se conecteze la acest PC",
  },
  "They entered this PC's ID and session code. Choose what they may do; you can end the session at any time.": {
    sq: "Ata futën ID-në dhe kodin e seancës së këtij kompjuteri. Zgjidhni çfarë mund të bëjnë; seancën mund ta mbyllni në çdo kohë.",
    it: "Ha inserito l'ID e il codice di sessione di questo PC. Scegli cosa può fare; puoi terminare la sessione in qualsiasi momento.",
    ro: "A introdus ID-ul și codul de sesiune ale acestui PC. Alege ce poate face; poți încheia sesiunea oricând.",
  },
  "Windows security prompts (“Do you want to allow this app…”) can only be answered here, at this PC.": {
    sq: "Pyetjeve të sigurisë së Windows (“Do you want to allow this app…”) mund t'u përgjigjeni vetëm këtu, në këtë kompjuter.",
    it: "Alle richieste di sicurezza di Windows (“Consentire a questa app…”) si può rispondere solo qui, da questo PC.",
    ro: "Solicitărilor de securitate Windows („Permiteți acestei aplicații…”) li se poate răspunde doar aici, la acest PC.",
  },
  "Show in File Explorer": {
    sq: "Shfaqe te File Explorer",
    it: "Mostra in Esplora file",
    ro: "Arată în Explorer de fișiere",
  },
  "Show in Files": { sq: "Shfaqe te Skedarët", it: "Mostra in File", ro: "Arată în Fișiere" },
};
