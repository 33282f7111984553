<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>Controller</name>
    <message>
        <source>No description available.</source>
        <translation>Keine Beschreibung vorhanden.</translation>
    </message>
    <message>
        <source>%1 is up to date.</source>
        <translation>%1 ist aktuell.</translation>
    </message>
    <message>
        <source>%1 is up to date (%2).</source>
        <translation>%1 ist aktuell (%2).</translation>
    </message>
    <message>
        <source>Update List Refused</source>
        <translation>Update-Liste abgelehnt</translation>
    </message>
    <message>
        <source>The update list from the server was refused, so updates could not be checked. Start the game anyway?</source>
        <translation>Die Update-Liste des Servers wurde abgelehnt, daher konnten die Updates nicht geprüft werden. Das Spiel trotzdem starten?</translation>
    </message>
    <message>
        <source>Patch Server Unreachable</source>
        <translation>Patch-Server nicht erreichbar</translation>
    </message>
    <message>
        <source>The patch server cannot be reached, so updates could not be checked. Start the game anyway?</source>
        <translation>Der Patch-Server ist nicht erreichbar, daher konnten die Updates nicht geprüft werden. Das Spiel trotzdem starten?</translation>
    </message>
    <message>
        <source>Retry now</source>
        <translation>Jetzt erneut versuchen</translation>
    </message>
    <message>
        <source>Checked %1 files (%2 GB): %3 repaired</source>
        <translation>%1 Dateien geprüft (%2 GB): %3 repariert</translation>
    </message>
    <message>
        <source>Ready to play</source>
        <translation>Bereit zum Spielen</translation>
    </message>
    <message>
        <source>Game running</source>
        <translation>Spiel läuft</translation>
    </message>
    <message>
        <source>LAUNCH GAME</source>
        <translation>SPIEL STARTEN</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Bereit</translation>
    </message>
    <message>
        <source>Select a patch to view its description.</source>
        <translation>Wähle einen Patch, um seine Beschreibung zu sehen.</translation>
    </message>
    <message numerus="yes">
        <source>%n update(s) downloaded. Installs when you close the game</source>
        <translation>
            <numerusform>%n Update heruntergeladen. Wird installiert, wenn du das Spiel schließt</numerusform>
            <numerusform>%n Updates heruntergeladen. Werden installiert, wenn du das Spiel schließt</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Downloads</name>
    <message>
        <source>Download failed: %1</source>
        <translation>Download fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>Preparing to download %1...</source>
        <translation>Download von %1 wird vorbereitet...</translation>
    </message>
    <message>
        <source>%1 (delta)</source>
        <translation>%1 (Delta)</translation>
    </message>
    <message>
        <source>Downloading %1: %2 KB</source>
        <translation>Lade %1: %2 KB</translation>
    </message>
    <message>
        <source>Downloading %1: %2 (%3%) — %4 MB/s</source>
        <translation>Lade %1: %2 (%3 %) — %4 MB/s</translation>
    </message>
    <message>
        <source> — ETA: %1</source>
        <translation> — noch %1</translation>
    </message>
    <message>
        <source>Downloading %1: %2 (%3%)</source>
        <translation>Lade %1: %2 (%3 %)</translation>
    </message>
    <message>
        <source>Paused: %1 (%2)</source>
        <translation>Pausiert: %1 (%2)</translation>
    </message>
    <message>
        <source>Waiting for disk space</source>
        <translation>Warte auf freien Speicherplatz</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Erneut versuchen</translation>
    </message>
    <message>
        <source>%1 free</source>
        <translation>%1 frei</translation>
    </message>
    <message>
        <source>free space unknown</source>
        <translation>freier Speicher unbekannt</translation>
    </message>
    <message>
        <source>Not enough disk space: %1 still to download, %2 (%3 kept spare). Downloads go on by themselves once there is room.</source>
        <translation>Nicht genug Speicherplatz: noch %1 herunterzuladen, %2 (%3 werden freigehalten). Die Downloads gehen von selbst weiter, sobald Platz ist.</translation>
    </message>
    <message>
        <source>Could not download %1: %2</source>
        <translation>%1 konnte nicht heruntergeladen werden: %2</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>Fortsetzen</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
    <message numerus="yes">
        <source>%n files could not be downloaded. %1: %2 (and %3 more)</source>
        <translation>
            <numerusform>%n Datei konnte nicht heruntergeladen werden. %1: %2 (und %3 weitere)</numerusform>
            <numerusform>%n Dateien konnten nicht heruntergeladen werden. %1: %2 (und %3 weitere)</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>HeroBand</name>
    <message>
        <source>Connecting...</source>
        <translation>Verbinde...</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Download speed limit, language and verifying the game files</source>
        <translation>Download-Limit, Sprache und Prüfen der Spieldateien</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>Verbindung</translation>
    </message>
</context>
<context>
    <name>Installer</name>
    <message>
        <source>Installing pending patches...</source>
        <translation>Wartende Patches werden installiert...</translation>
    </message>
    <message>
        <source>Installed %1 pending patch(es)</source>
        <translation>Wartende Patches installiert: %1</translation>
    </message>
    <message>
        <source>, %1 incomplete removed</source>
        <translation>, %1 unvollständige entfernt</translation>
    </message>
    <message>
        <source>, %1 failed</source>
        <translation>, %1 fehlgeschlagen</translation>
    </message>
</context>
<context>
    <name>LauncherWindow</name>
    <message>
        <source>Select a patch to view its description.</source>
        <translation>Wähle einen Patch, um seine Beschreibung zu sehen.</translation>
    </message>
    <message>
        <source>LAUNCH GAME</source>
        <translation>SPIEL STARTEN</translation>
    </message>
    <message>
        <source>Launch game</source>
        <translation>Spiel starten</translation>
    </message>
    <message>
        <source>Writes the realm list and starts the game</source>
        <translation>Schreibt die Realmlist und startet das Spiel</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Bereit</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Description</source>
        <translation>Beschreibung</translation>
    </message>
    <message>
        <source>Problem</source>
        <translation>Problem</translation>
    </message>
    <message>
        <source>Download progress</source>
        <translation>Download-Fortschritt</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>Pauses or resumes the download, or stops the verification</source>
        <translation>Pausiert oder setzt den Download fort, oder bricht die Prüfung ab</translation>
    </message>
    <message>
        <source>Start the game when updates finish</source>
        <translation>Spiel nach den Updates starten</translation>
    </message>
    <message>
        <source>Starts the game once every update is downloaded and installed</source>
        <translation>Startet das Spiel, sobald jedes Update heruntergeladen und installiert ist</translation>
    </message>
    <message>
        <source>Patch files</source>
        <translation>Patch-Dateien</translation>
    </message>
    <message>
        <source>News</source>
        <translation>Neuigkeiten</translation>
    </message>
    <message>
        <source>News (%1)</source>
        <translation>Neuigkeiten (%1)</translation>
    </message>
    <message>
        <source>All downloads are complete</source>
        <translation>Alle Downloads sind fertig</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Download in Progress</source>
        <translation>Download läuft</translation>
    </message>
    <message>
        <source>Downloads are in progress. Are you sure you want to exit?</source>
        <translation>Es laufen noch Downloads. Wirklich beenden?</translation>
    </message>
</context>
<context>
    <name>Monitors</name>
    <message>
        <source>Offline</source>
        <translation>Offline</translation>
    </message>
    <message>
        <source>Online</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>Build #%1</source>
        <translation>Build #%1</translation>
    </message>
    <message>
        <source>%1 patches</source>
        <translation>%1 Patches</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>Bereit</translation>
    </message>
    <message>
        <source>%1 patches waiting for WoW to close</source>
        <translation>%1 Patches warten darauf, dass WoW beendet wird</translation>
    </message>
    <message>
        <source>Launching game...</source>
        <translation>Spiel wird gestartet...</translation>
    </message>
    <message>
        <source>Failed to launch game</source>
        <translation>Spiel konnte nicht gestartet werden</translation>
    </message>
    <message>
        <source>could not launch the game: %1</source>
        <translation>das Spiel konnte nicht gestartet werden: %1</translation>
    </message>
    <message>
        <source>Game launched successfully</source>
        <translation>Spiel erfolgreich gestartet</translation>
    </message>
</context>
<context>
    <name>NewsPanel</name>
    <message>
        <source>News</source>
        <translation>Neuigkeiten</translation>
    </message>
    <message>
        <source>Read more</source>
        <translation>Weiterlesen</translation>
    </message>
    <message>
        <source>Read more: %1</source>
        <translation>Weiterlesen: %1</translation>
    </message>
    <message>
        <source>Opens %1 in the browser</source>
        <translation>Öffnet %1 im Browser</translation>
    </message>
</context>
<context>
    <name>PatchList</name>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Patch</source>
        <translation>Patch</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Größe</translation>
    </message>
    <message>
        <source>Paused</source>
        <translation>Pausiert</translation>
    </message>
    <message>
        <source>All</source>
        <translation>Alle</translation>
    </message>
    <message>
        <source>Needs attention</source>
        <translation>Zu erledigen</translation>
    </message>
    <message>
        <source>Show files</source>
        <translation>Dateien anzeigen</translation>
    </message>
    <message>
        <source>Search files</source>
        <translation>Dateien suchen</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Unbekannt</translation>
    </message>
    <message>
        <source>Missing</source>
        <translation>Fehlt</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Lädt...</translation>
    </message>
    <message>
        <source>Up to date</source>
        <translation>Aktuell</translation>
    </message>
    <message>
        <source>Pending install</source>
        <translation>Wartet auf Installation</translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>Fehlgeschlagen</translation>
    </message>
    <message>
        <source>, version %1</source>
        <translation>, Version %1</translation>
    </message>
    <message>
        <source>Patch files</source>
        <translation>Patch-Dateien</translation>
    </message>
    <message>
        <source>Every patch file with its state, version and size. Enter on a missing file downloads it.</source>
        <translation>Jede Patch-Datei mit Zustand, Version und Größe. Eingabe auf einer fehlenden Datei lädt sie herunter.</translation>
    </message>
    <message>
        <source>Sort by this column</source>
        <translation>Nach dieser Spalte sortieren</translation>
    </message>
</context>
<context>
    <name>Progress</name>
    <message>
        <source>File %1 of %2 — %3 MB left</source>
        <translation>Datei %1 von %2 — noch %3 MB</translation>
    </message>
    <message>
        <source>%1 s</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 min</source>
        <translation>%1 min</translation>
    </message>
    <message>
        <source>%1 h %2 min</source>
        <translation>%1 h %2 min</translation>
    </message>
    <message>
        <source> — %1 left</source>
        <translation> — noch %1</translation>
    </message>
</context>
<context>
    <name>QPlatformTheme</name>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Ja</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>&amp;Nein</translation>
    </message>
</context>
<context>
    <name>Register</name>
    <message>
        <source>its signature is missing or was not made with the server&apos;s key</source>
        <translation>ihre Signatur fehlt oder stammt nicht vom Schlüssel des Servers</translation>
    </message>
    <message>
        <source>it is older than an update list this game folder already accepted</source>
        <translation>sie ist älter als eine Update-Liste, die dieser Spielordner schon angenommen hat</translation>
    </message>
    <message>
        <source>it has expired</source>
        <translation>sie ist abgelaufen</translation>
    </message>
    <message>
        <source>it cannot be read</source>
        <translation>sie ist nicht lesbar</translation>
    </message>
    <message>
        <source>No update list: the patch server did not answer. The list shows what is installed.</source>
        <translation>Keine Update-Liste: Der Patch-Server hat nicht geantwortet. Die Liste zeigt, was installiert ist.</translation>
    </message>
    <message>
        <source>Cannot reach the patch server — retrying every %1 s</source>
        <translation>Patch-Server nicht erreichbar — neuer Versuch alle %1 s</translation>
    </message>
    <message>
        <source>The update list from the server could not be read.</source>
        <translation>Die Update-Liste des Servers ist nicht lesbar.</translation>
    </message>
    <message>
        <source>The update list from the server failed its security check: %1.</source>
        <translation>Die Update-Liste des Servers hat die Sicherheitsprüfung nicht bestanden: %1.</translation>
    </message>
    <message>
        <source> The launcher keeps the list it had.</source>
        <translation> Der Launcher behält die bisherige Liste.</translation>
    </message>
    <message>
        <source> Nothing can be installed until the server sends one that passes.</source>
        <translation> Nichts kann installiert werden, bis der Server eine gültige Liste sendet.</translation>
    </message>
    <message>
        <source> The list shows what is installed.</source>
        <translation> Die Liste zeigt, was installiert ist.</translation>
    </message>
    <message>
        <source>The server&apos;s update list could not be read — retrying every %1 s</source>
        <translation>Die Update-Liste des Servers ist nicht lesbar — neuer Versuch alle %1 s</translation>
    </message>
    <message>
        <source>The server&apos;s update list was refused — retrying every %1 s</source>
        <translation>Die Update-Liste des Servers wurde abgelehnt — neuer Versuch alle %1 s</translation>
    </message>
    <message>
        <source>No patches to show: the server&apos;s update list was refused.</source>
        <translation>Keine Patches anzuzeigen: Die Update-Liste des Servers wurde abgelehnt.</translation>
    </message>
    <message>
        <source>New patch: %1</source>
        <translation>Neuer Patch: %1</translation>
    </message>
    <message>
        <source>%1 new patches available</source>
        <translation>%1 neue Patches verfügbar</translation>
    </message>
    <message>
        <source>Updated: %1 (v%2 -&gt; v%3)</source>
        <translation>Aktualisiert: %1 (v%2 -&gt; v%3)</translation>
    </message>
</context>
<context>
    <name>SelfUpdate</name>
    <message>
        <source>Launcher update failed - see the log</source>
        <translation>Launcher-Update fehlgeschlagen - siehe Protokoll</translation>
    </message>
    <message>
        <source>Updating launcher to v%1...</source>
        <translation>Launcher wird auf v%1 aktualisiert...</translation>
    </message>
    <message>
        <source>Launcher updated to v%1 - please restart it</source>
        <translation>Launcher auf v%1 aktualisiert - bitte neu starten</translation>
    </message>
</context>
<context>
    <name>SettingsDialog</name>
    <message>
        <source> MB/s</source>
        <translation> MB/s</translation>
    </message>
    <message>
        <source>No limit</source>
        <translation>Kein Limit</translation>
    </message>
    <message>
        <source>Limit download speed</source>
        <translation>Download-Geschwindigkeit begrenzen</translation>
    </message>
    <message>
        <source>Megabytes per second; 0 means no limit</source>
        <translation>Megabyte pro Sekunde; 0 heißt kein Limit</translation>
    </message>
    <message>
        <source>System language</source>
        <translation>Systemsprache</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Sprache</translation>
    </message>
    <message>
        <source>The launcher&apos;s language, from its next start</source>
        <translation>Die Sprache des Launchers, ab dem nächsten Start</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Takes effect when the launcher starts again.</source>
        <translation>Gilt ab dem nächsten Start des Launchers.</translation>
    </message>
    <message>
        <source>Verify game files</source>
        <translation>Spieldateien prüfen</translation>
    </message>
    <message>
        <source>Checks every installed file and downloads what differs or is missing</source>
        <translation>Prüft jede installierte Datei und lädt herunter, was abweicht oder fehlt</translation>
    </message>
    <message>
        <source>Downloads at once</source>
        <translation>Gleichzeitige Downloads</translation>
    </message>
    <message>
        <source>How many files download at the same time, up to four times as many from a server that speaks HTTP/2; more helps on a distant server</source>
        <translation>Wie viele Dateien gleichzeitig laden, bis zu viermal so viele von einem Server mit HTTP/2; mehr hilft bei einem weit entfernten Server</translation>
    </message>
</context>
<context>
    <name>Startup</name>
    <message>
        <source>Another launcher is already running in this folder.</source>
        <translation>In diesem Ordner läuft bereits ein Launcher.</translation>
    </message>
    <message>
        <source> Its window has been brought to the front.</source>
        <translation> Sein Fenster wurde nach vorne geholt.</translation>
    </message>
</context>
<context>
    <name>Verify</name>
    <message>
        <source>Verifying game files...</source>
        <translation>Spieldateien werden geprüft...</translation>
    </message>
    <message>
        <source>Verifying %1/%2 files — %3 MB/s</source>
        <translation>Prüfe %1/%2 Dateien — %3 MB/s</translation>
    </message>
    <message>
        <source>Verification cancelled</source>
        <translation>Prüfung abgebrochen</translation>
    </message>
    <message>
        <source>Verified %1 files (%2 GB) in %3 s: %4 to repair</source>
        <translation>%1 Dateien (%2 GB) in %3 s geprüft: %4 zu reparieren</translation>
    </message>
</context>
</TS>
