// The message catalogue: every user-visible text in English and Spanish.
// Both builds compile this table; tr() picks the column. Keep the two forms of
// an entry with the same placeholders ({0}, {1}, {2}); scripts/check_catalogue.py
// checks that, and that the program shows no text that is missing here.
#include "lang/catalog.h"

namespace tb {

// "Help/How it works": paragraphs separated by a blank line.
const char HELP_EN[] =
    "Type the address of your Tessel panel and a personal token (in the panel: Settings › API › "
    "Generate token) and press Connect: your instances appear. Tick the ones you want to back up.\n"
    "\n"
    "Choose the folder to keep them in (each instance in its own subfolder), how often (every hour, "
    "every 2, 3, 4, 6 or 12 hours, every day or every week), the time (every 2 hours from 03:00: "
    "03:00, 05:00, 07:00…) and, if weekly, the day. If the computer was off or asleep at that time, "
    "the backup runs when it is back.\n"
    "\n"
    "With “Make a new backup”, the panel makes one right then (with or without the attachments) and "
    "it is downloaded; without it, the latest one the panel already has is downloaded (a read-only "
    "token is enough). “Delete” removes the backups downloaded more than the chosen number of days "
    "ago (3 by default); the latest one of each instance always stays and only what this app "
    "downloaded is deleted.\n"
    "\n"
    "“SSH servers…” adds Linux servers (Ubuntu, Debian…) with PostgreSQL: it logs in with an SSH "
    "key or with a password (kept in the Keychain) and each database is dumped with pg_dump to its "
    "folder, on the same schedule. File › View the history shows what was downloaded and what "
    "failed, and why.\n"
    "\n"
    "Closing the window hides it: it stays in the menu bar (on Windows, next to the clock), with the "
    "next backup, each instance and “Back up now”.";

// Adjacent literals are joined with nothing between them, so each line that breaks mid-sentence
// keeps its own trailing space; drop one and two words run together. The lone \n after a
// paragraph's own \n makes the blank line between paragraphs, four times for five paragraphs, in
// step with HELP_EN. The quoted labels repeat wording from CATALOG («Servidores SSH…», «Eliminar»,
// «Respaldar ahora», and «Crear un respaldo nuevo», which is the start of its checkbox label), so
// renaming a control there means editing this text too. The sample times step by the interval:
// 03:00 plus 2 hours is 05:00, then 07:00.
const char HELP_ES[] =
    "Escriba la dirección de su panel de Tessel y un token personal (en el panel: Configuración › "
    "API › Generar token) y pulse Conectar: aparecen sus instancias. Marque las que quiera "
    "respaldar.\n"
    "\n"
    "Elija la carpeta donde guardarlas (cada instancia en su propia subcarpeta), cada cuánto (cada "
    "hora, cada 2, 3, 4, 6 o 12 horas, cada día o cada semana), la hora (cada 2 horas desde las "
    "03:00: 03:00, 05:00, 07:00…) y, si es semanal, el día. Si el equipo estaba apagado o en reposo "
    "a esa hora, el respaldo se hace en cuanto vuelva.\n"
    "\n"
    "Con «Crear un respaldo nuevo», el panel hace uno en ese momento (con o sin los adjuntos) y se "
    "baja; sin esa casilla, se baja el último que el panel ya tenga (basta un token de solo "
    "lectura). «Eliminar» borra los respaldos bajados hace más días de los elegidos (3 si no se "
    "cambia); el último de cada instancia siempre se queda y solo se borra lo que bajó esta "
    "aplicación.\n"
    "\n"
    "«Servidores SSH…» añade servidores Linux (Ubuntu, Debian…) con PostgreSQL: se entra con una "
    "clave SSH o con una contraseña (guardada en el llavero) y cada base de datos se vuelca con "
    "pg_dump a su carpeta, con la misma secuencia. Archivo › Ver el historial muestra lo que se bajó "
    "y lo que falló, y por qué.\n"
    "\n"
    "Al cerrar la ventana, se oculta: sigue en la barra de menús (en Windows, junto al reloj), con "
    "el próximo respaldo, cada instancia y «Respaldar ahora».";

// "Help/About Tessel Backups": one paragraph.
const char ABOUT_EN[] =
    "Tessel Backups is a demonstration application of Velmora Studio, built with the FLTK toolkit. "
    "Its window, the menu, the fields and the timer were made in the Velmora Studio designer; the "
    "list of instances is drawn in code, and the panel's API is called with curl on another thread, "
    "so the window never waits for the network. The menu-bar icon is an AppKit status item "
    "(NSStatusItem) on macOS, an icon in the notification area on Windows and a "
    "StatusNotifierItem over D-Bus on Linux.";

// One paragraph with no \n in it, so the breaks between these literals are only source layout and
// the text wraps wherever it is shown. It stays a char array because catalog.h declares it as one:
// a const char* here would conflict with that declaration. The header's extern also gives this
// const external linkage, which a namespace-scope const lacks by default in C++. CATALOG pairs it
// with ABOUT_EN, so a change of fact belongs in both languages, and in the freedesktop pair when
// it holds there too.
const char ABOUT_ES[] =
    "Respaldos de Tessel es una aplicación de demostración de Velmora Studio, hecha con el toolkit "
    "FLTK. Su ventana, el menú, los campos y el temporizador se hicieron en el diseñador de Velmora "
    "Studio; la lista de instancias se dibuja en código y la API del panel se llama con curl en otro "
    "hilo, así que la ventana nunca espera a la red. El icono de la barra de menús es un elemento "
    "de estado de AppKit (NSStatusItem) en macOS, un icono del área de notificación en Windows y "
    "un StatusNotifierItem por D-Bus en Linux.";

// "Help/How it works" on a freedesktop system.
const char HELP_FDO_EN[] =
    "Type the address of your Tessel panel and a personal token (in the panel: Settings › API › "
    "Generate token) and press Connect: your instances appear. Tick the ones you want to back up.\n"
    "\n"
    "Choose the folder to keep them in (each instance in its own subfolder), how often (every hour, "
    "every 2, 3, 4, 6 or 12 hours, every day or every week), the time (every 2 hours from 03:00: "
    "03:00, 05:00, 07:00…) and, if weekly, the day. If the computer was off or asleep at that time, "
    "the backup runs when it is back.\n"
    "\n"
    "With “Make a new backup”, the panel makes one right then (with or without the attachments) and "
    "it is downloaded; without it, the latest one the panel already has is downloaded (a read-only "
    "token is enough). “Delete” removes the backups downloaded more than the chosen number of days "
    "ago (3 by default); the latest one of each instance always stays and only what this app "
    "downloaded is deleted.\n"
    "\n"
    "“SSH servers…” adds Linux servers (Ubuntu, Debian…) with PostgreSQL: it logs in with an SSH "
    "key or with a password (kept in the keyring) and each database is dumped with pg_dump to its "
    "folder, on the same schedule. File › View the history shows what was downloaded and what "
    "failed, and why.\n"
    "\n"
    "Closing the window hides it: it stays in the tray (the notification area of the desktop's "
    "panel), with the next backup, each instance and “Back up now”.";

// Only the closing paragraph differs from HELP_ES: it speaks of the system tray where that one
// speaks of the menu bar and the Windows clock. The first four paragraphs are repeated word for
// word, because a CATALOG_FDO row replaces a whole text and cannot patch one sentence, so an edit
// to them has to be made in both arrays. The English pair differs in one more place, Keychain
// against keyring, while Spanish says «llavero» in both. catalog.h does not declare this array, so
// it is local to this source file and leaves it through the first row of CATALOG_FDO.
const char HELP_FDO_ES[] =
    "Escriba la dirección de su panel de Tessel y un token personal (en el panel: Configuración › "
    "API › Generar token) y pulse Conectar: aparecen sus instancias. Marque las que quiera "
    "respaldar.\n"
    "\n"
    "Elija la carpeta donde guardarlas (cada instancia en su propia subcarpeta), cada cuánto (cada "
    "hora, cada 2, 3, 4, 6 o 12 horas, cada día o cada semana), la hora (cada 2 horas desde las "
    "03:00: 03:00, 05:00, 07:00…) y, si es semanal, el día. Si el equipo estaba apagado o en reposo "
    "a esa hora, el respaldo se hace en cuanto vuelva.\n"
    "\n"
    "Con «Crear un respaldo nuevo», el panel hace uno en ese momento (con o sin los adjuntos) y se "
    "baja; sin esa casilla, se baja el último que el panel ya tenga (basta un token de solo "
    "lectura). «Eliminar» borra los respaldos bajados hace más días de los elegidos (3 si no se "
    "cambia); el último de cada instancia siempre se queda y solo se borra lo que bajó esta "
    "aplicación.\n"
    "\n"
    "«Servidores SSH…» añade servidores Linux (Ubuntu, Debian…) con PostgreSQL: se entra con una "
    "clave SSH o con una contraseña (guardada en el llavero) y cada base de datos se vuelca con "
    "pg_dump a su carpeta, con la misma secuencia. Archivo › Ver el historial muestra lo que se bajó "
    "y lo que falló, y por qué.\n"
    "\n"
    "Al cerrar la ventana, se oculta: sigue en la bandeja del sistema (el área de notificación del "
    "panel del escritorio), con el próximo respaldo, cada instancia y «Respaldar ahora».";

// "Help/About Tessel Backups" on a freedesktop system.
const char ABOUT_FDO_EN[] =
    "Tessel Backups is a demonstration application of Velmora Studio, built with the FLTK toolkit. "
    "Its window, the menu, the fields and the timer were made in the Velmora Studio designer; the "
    "list of instances is drawn in code, and the panel's API is called with curl on another thread, "
    "so the window never waits for the network. The icon in the tray is a StatusNotifierItem over "
    "D-Bus, and the secrets are kept in the keyring through the Secret Service.";

// It matches ABOUT_ES up to the sentence about the icon; from there it names just the
// StatusNotifierItem and adds where the secrets are kept. The shared opening is a second copy, to
// be edited together with the one in ABOUT_ES. Like the other freedesktop texts it has internal
// linkage and is reached through its row in CATALOG_FDO, whose key is ABOUT_EN.
const char ABOUT_FDO_ES[] =
    "Respaldos de Tessel es una aplicación de demostración de Velmora Studio, hecha con el toolkit "
    "FLTK. Su ventana, el menú, los campos y el temporizador se hicieron en el diseñador de Velmora "
    "Studio; la lista de instancias se dibuja en código y la API del panel se llama con curl en otro "
    "hilo, así que la ventana nunca espera a la red. El icono de la bandeja del sistema es un "
    "StatusNotifierItem por D-Bus, y los secretos se guardan en el llavero mediante el Secret Service.";

// Kept out of the tables because it is the same in both languages and is a value, not a sentence.
// The CATALOG entry it follows ends in a space in both columns (“type something like ”, «escriba
// algo como »), so the domain can be appended directly; trimming that space would glue the two
// together. It carries no scheme and sits under a domain reserved for examples, so it cannot point
// a user at somebody's real panel.
const char EXAMPLE_PANEL[] = "panel.example.com";

// Some rows have structure beyond their wording. A slash separates menu levels, “File/-” is a
// divider for VelMenu::item, and “Language/” keeps its final slash because vel_lang_add_menu
// appends the language name to it. The weekday rows are comma-separated lists of seven, Monday
// first, in both columns. Placeholders may change order: “{0} has had no good copy for {1}” puts
// {1} mid-sentence in Spanish. The reopening message is deliberately no translation: each build
// names the other language, so the English column says Español and the Spanish column English.
const CatEntry CATALOG[] = {
    // Main window: title, menus, fields, buttons and choices
    {"Tessel Backups",
     "Respaldos de Tessel"},
    {"File/Back up now",
     "Archivo/Respaldar ahora"},
    {"File/Open the backups folder",
     "Archivo/Abrir la carpeta de respaldos"},
    {"File/SSH servers…",
     "Archivo/Servidores SSH…"},
    {"File/View the history",
     "Archivo/Ver el historial"},
    {"File/-",
     "Archivo/-"},
    {"File/Minimize to the bar",
     "Archivo/Minimizar a la barra"},
    {"File/Exit",
     "Archivo/Salir"},
    {"Help/How it works",
     "Ayuda/Cómo funciona"},
    {"Help/About Tessel Backups",
     "Ayuda/Acerca de Respaldos de Tessel"},
    {"Address",
     "Dirección"},
    {"Connect",
     "Conectar"},
    {"SSH servers…",
     "Servidores SSH…"},
    {"Save to",
     "Guardar en"},
    {"Choose folder…",
     "Elegir carpeta…"},
    {"Open the folder",
     "Abrir la carpeta"},
    {"Back up",
     "Respaldar"},
    {"every hour",
     "cada hora"},
    {"every 2 hours",
     "cada 2 horas"},
    {"every 3 hours",
     "cada 3 horas"},
    {"every 4 hours",
     "cada 4 horas"},
    {"every 6 hours",
     "cada 6 horas"},
    {"every 12 hours",
     "cada 12 horas"},
    {"every day",
     "cada día"},
    {"every week",
     "cada semana"},
    {"at",
     "a las"},
    {"on",
     "el"},
    {"Monday",
     "lunes"},
    {"Sunday",
     "domingo"},
    {"Delete",
     "Eliminar"},
    {"after 1 day",
     "tras 1 día"},
    {"after 2 days",
     "tras 2 días"},
    {"after 3 days",
     "tras 3 días"},
    {"after 7 days",
     "tras 7 días"},
    {"after 14 days",
     "tras 14 días"},
    {"after 30 days",
     "tras 30 días"},
    {"no older copies",
     "sin copias antiguas"},
    {"+ 4 weeks",
     "+ 4 semanas"},
    {"+ 4 wk, 12 mo",
     "+ 4 sem., 12 meses"},
    {"+ 8 wk, 24 mo",
     "+ 8 sem., 24 meses"},
    {"Besides the copies of the last days, keep the newest copy of each of the last weeks and of each of the last months",
     "Además de las copias de los últimos días, conservar la copia más reciente de cada una de las últimas semanas y de cada uno de los últimos meses"},
    {"Back up now",
     "Respaldar ahora"},
    {"Make a new backup before downloading",
     "Crear un respaldo nuevo antes de bajarlo"},
    {"with the attachments (filestore)",
     "con los adjuntos (filestore)"},
    {"Open at login",
     "Abrir al iniciar sesión"},
    {"Minimize to the bar",
     "Minimizar a la barra"},
    {"Minimize",
     "Minimizar"},
    {"The list of instances and their backups is drawn by the code in Form1",
     "La lista de instancias y sus respaldos la dibuja el código de Form1"},

    // Main window: messages
    {"Tessel Backups is already open: look for it in the menu bar (on Windows, next to the clock).",
     "Respaldos de Tessel ya está abierta: búsquela en la barra de menús (en Windows, junto al reloj)."},
    {"Choose the folder where the backups go",
     "Elija la carpeta donde guardar los respaldos"},
    {"The token is missing: type it above and press Connect",
     "Falta el token: escríbalo arriba y pulse Conectar"},
    {"Connecting to the panel…",
     "Conectando con el panel…"},
    {"Backups will be saved in {0}",
     "Los respaldos se guardarán en {0}"},
    {"Next backup: {0}",
     "Próximo respaldo: {0}"},
    {"It will open at login, straight into the bar",
     "Se abrirá al iniciar sesión, ya en la barra"},
    {"It will no longer open at login",
     "Ya no se abrirá al iniciar sesión"},
    {"I couldn't change the login item",
     "No he podido cambiar el inicio de sesión"},
    {"Folder for the backups",
     "Carpeta para los respaldos"},
    {"Backups history",
     "Historial de los respaldos"},
    {"That address is not valid: type something like ",
     "Esa dirección no vale: escriba algo como "},
    {HELP_EN, HELP_ES},
    {ABOUT_EN, ABOUT_ES},

    // Runs and the status line
    {"Tick at least one instance",
     "Marque al menos una instancia"},
    {"A backup is already running",
     "Ya hay un respaldo en curso"},
    {"Backup of {0} starts",
     "Empieza el respaldo de {0}"},
    {"{0} downloaded · {1} with errors ({2})",
     "{0} bajados · {1} con errores ({2})"},
    {"End: {0} downloaded, {1} with errors",
     "Fin: {0} bajados, {1} con errores"},
    {"Backing up {0} of {1}…",
     "Respaldando {0} de {1}…"},
    {"Not connected: type the panel and your token above",
     "Sin conectar: escriba arriba el panel y su token"},
    {"{0} instances · {1} ticked",
     "{0} instancias · {1} marcadas"},
    {"Could not connect: {0}",
     "No se pudo conectar: {0}"},
    {"Connected: {0} instances",
     "Conectado: {0} instancias"},
    {"{0}: {1} databases",
     "{0}: {1} bases de datos"},
    {"Connected, but there are no databases",
     "Conectado, pero no hay bases de datos"},
    {"{0} backups downloaded",
     "{0} respaldos bajados"},
    {"Last: {0}",
     "Último: {0}"},

    // Instance list
    {"No instances",
     "Sin instancias"},
    {"The panel has no instances this token can back up.",
     "El panel no tiene instancias que este token pueda respaldar."},
    {"Connect your Tessel panel or a server",
     "Conecte su panel de Tessel o un servidor"},
    {"Type the panel address and a personal token above (in the panel: Settings › API › Generate token) and press Connect. To make new backups, the token can't be read-only. For the databases of a Linux server over SSH, press “SSH servers…”.",
     "Escriba arriba la dirección del panel y un token personal (en el panel: Configuración › API › Generar token) y pulse Conectar. Para crear respaldos nuevos, el token no puede ser de solo lectura. Para las bases de datos de un servidor Linux por SSH, pulse «Servidores SSH…»."},
    {"INSTANCE",
     "INSTANCIA"},
    {"LATEST BACKUP ON THE PANEL",
     "ÚLTIMO RESPALDO EN EL PANEL"},
    {"ON THIS COMPUTER",
     "EN ESTE EQUIPO"},
    {"Database on the server",
     "Base de datos en el servidor"},
    {"{0} · dumped with pg_dump",
     "{0} · se vuelca con pg_dump"},
    {"with attachments",
     "con adjuntos"},
    {"{0} % · {1} of {2}",
     "{0} % · {1} de {2}"},
    {"{0} downloaded",
     "{0} bajados"},
    {"The panel is making a new backup…",
     "El panel está haciendo un respaldo nuevo…"},
    {"Looking for the latest backup…",
     "Buscando el último respaldo…"},
    {"Downloaded {0} · {1}",
     "Bajado {0} · {1}"},
    {"Already downloaded · {0} · {1}",
     "Ya estaba bajado · {0} · {1}"},
    {"Not downloaded yet",
     "Todavía no se ha bajado"},
    {"Download",
     "Descargar"},
    {"Folder",
     "Carpeta"},
    {"Queued",
     "En cola"},
    {"Could not be downloaded",
     "No se ha podido bajar"},

    // Menu-bar icon menu and row states
    {"Download now",
     "Bajar ahora"},
    {"Open its folder",
     "Abrir su carpeta"},
    {"Backing up… {0} of {1}",
     "Respaldando… {0} de {1}"},
    {"Open the backups folder",
     "Abrir la carpeta de respaldos"},
    {"Open the window…",
     "Abrir la ventana…"},
    {"Exit",
     "Salir"},
    {"backing up on the panel",
     "respaldando en el panel"},
    {"looking",
     "buscando"},
    {"not downloaded",
     "sin bajar"},

    // Requests, panel and downloads
    {"curl not found",
     "No encuentro curl"},
    {"The panel answered something I don't understand",
     "El panel contestó algo que no entiendo"},
    {"I can't write to the folder {0}",
     "No puedo escribir en la carpeta {0}"},
    {"Can't connect to the panel: {0}",
     "No se puede conectar con el panel: {0}"},
    {"The panel does not accept the token: it may be mistyped, expired or missing two-step verification",
     "El panel no acepta el token: puede estar mal escrito, haber caducado o faltarle la verificación en dos pasos"},
    {"The token is read-only and can't make backups: untick “Make a new backup” or use another token",
     "El token es de solo lectura y no puede crear respaldos: desmarque «Crear un respaldo nuevo» o use otro token"},
    {"The token has no permission for the backups of this instance",
     "El token no tiene permiso para los respaldos de esta instancia"},
    {"The panel can't find it (is the address right?)",
     "El panel no lo encuentra (¿es correcta la dirección?)"},
    {"The panel asks to wait a little: too many requests",
     "El panel pide esperar un poco: demasiadas peticiones"},
    {"The panel answered {0}",
     "El panel contestó {0}"},
    {"The backup failed on the panel: {0}",
     "El respaldo falló en el panel: {0}"},
    {"The backup is taking too long on the panel",
     "El respaldo tarda demasiado en el panel"},
    {"The panel has no backups of this instance",
     "El panel no tiene respaldos de esta instancia"},
    {"The file arrived incomplete ({0} of {1})",
     "El archivo llegó incompleto ({0} de {1})"},
    {"I can't save the file in {0}",
     "No puedo guardar el archivo en {0}"},

    // SSH and database dumps
    {"I can't find the ssh program (on Windows: Settings › Apps › Optional features › OpenSSH Client)",
     "No encuentro el programa ssh (en Windows: Configuración › Aplicaciones › Características opcionales › Cliente OpenSSH)"},
    {"The server's key has changed (was it reinstalled?): check its new key in SSH servers and trust it only if you know why",
     "La clave del servidor ha cambiado (¿se reinstaló?): revise su clave nueva en Servidores SSH y confíe en ella solo si sabe por qué"},
    {"New key: {0}. Trust it only if you know why it changed (a reinstall, a renewed key).",
     "Clave nueva: {0}. Confíe en ella solo si sabe por qué cambió (una reinstalación, una clave renovada)."},
    {"Trust the new key",
     "Confiar en la clave nueva"},
    {"The server does not accept the user or the password",
     "El servidor no acepta el usuario o la contraseña"},
    {"The server does not accept the SSH key: check the user and the key file",
     "El servidor no acepta la clave SSH: revise el usuario y el archivo de clave"},
    {"Can't connect to the server: {0}",
     "No se puede conectar con el servidor: {0}"},
    {"The user {0} cannot use PostgreSQL: log in as root or postgres, or give it passwordless sudo for postgres",
     "El usuario {0} no puede usar PostgreSQL: entre como root o postgres, o dele sudo sin contraseña para postgres"},
    {"The server has no PostgreSQL (psql or pg_dump)",
     "El servidor no tiene PostgreSQL (psql o pg_dump)"},
    {"ssh ended with code {0}",
     "ssh terminó con el código {0}"},
    {"The server password is missing: type it in SSH servers",
     "Falta la contraseña del servidor: escríbala en Servidores SSH"},
    {"That server is no longer in the list",
     "Ese servidor ya no está en la lista"},
    {"The database dump arrived empty or damaged",
     "El volcado de la base de datos llegó vacío o dañado"},
    // {0} is the failure, {1} what a login script on the server printed before the command ran.
    {"{0} (the server printed this first: {1})",
     "{0} (el servidor escribió esto antes: {1})"},
    {"The server did not list its databases: a login script or a forced command there ended the session first",
     "El servidor no listó sus bases de datos: un script de inicio de sesión o una orden forzada terminó la sesión antes"},

    // SSH servers window
    {"SSH servers",
     "Servidores SSH"},
    {"Linux servers (Ubuntu, Debian…) with PostgreSQL: it logs in over SSH and each database is dumped with pg_dump to its folder on this computer, on the same schedule. Log in as root or postgres, or with a user that has passwordless sudo for postgres.",
     "Servidores Linux (Ubuntu, Debian…) con PostgreSQL: se entra por SSH y cada base de datos se vuelca con pg_dump a su carpeta de este equipo, con la misma secuencia. Entre como root o postgres, o con un usuario que tenga sudo sin contraseña para postgres."},
    {"Name",
     "Nombre"},
    {"Server",
     "Servidor"},
    {"Port",
     "Puerto"},
    {"User",
     "Usuario"},
    {"Log in with",
     "Entrar con"},
    {"SSH key (no password)",
     "Clave SSH (sin contraseña)"},
    {"Password",
     "Contraseña"},
    {"Key file",
     "Archivo de clave"},
    {"Empty: the keys in ~/.ssh",
     "Vacío: las claves de ~/.ssh"},
    {"Choose…",
     "Elegir…"},
    {"New",
     "Nuevo"},
    {"Remove",
     "Quitar"},
    {"Test the connection",
     "Probar la conexión"},
    {"Save",
     "Guardar"},
    {"Close",
     "Cerrar"},
    {"Testing {0}…",
     "Probando {0}…"},
    {"Type the server address",
     "Escriba la dirección del servidor"},
    {"The port goes from 1 to 65535",
     "El puerto va de 1 a 65535"},
    {"Type the user",
     "Escriba el usuario"},
    {"Type the password",
     "Escriba la contraseña"},
    {"Leave the password blank to keep the saved one.",
     "Deje la contraseña en blanco para mantener la guardada."},
    {"No servers: fill in the details and press Save.",
     "Sin servidores: rellene los datos y pulse Guardar."},
    {"Saved: {0}. Its databases appear in the list.",
     "Guardado: {0}. Sus bases de datos aparecen en la lista."},
    {"Connected: {0} databases ({1})",
     "Conectado: {0} bases de datos ({1})"},
    {"Yes",
     "Sí"},
    {"Remove the server “{0}”? What was already downloaded stays in the folder.",
     "¿Quitar el servidor «{0}»? Lo ya bajado se queda en la carpeta."},

    // Dates, times and the default folder
    {"Mon,Tue,Wed,Thu,Fri,Sat,Sun",
     "lun,mar,mié,jue,vie,sáb,dom"},
    {"Monday,Tuesday,Wednesday,Thursday,Friday,Saturday,Sunday",
     "lunes,martes,miércoles,jueves,viernes,sábado,domingo"},
    {"today {0}",
     "hoy {0}"},
    {"tomorrow {0}",
     "mañana {0}"},
    {"yesterday {0}",
     "ayer {0}"},
    {"never",
     "nunca"},
    {"Tessel backups",
     "Respaldos Tessel"},

    // Language menu and the switch dialog
    {"Language/",
     "Idioma/"},
    {"The app will reopen in Español. Anything not saved will be lost.",
     "La aplicación se volverá a abrir en English. Lo que no esté guardado se perderá."},
    {"Cancel",
     "Cancelar"},
    {"OK",
     "Aceptar"},

    // Command line
    {"Usage: {0} [--backup-now | --check | --list | --help | --version]\n"
     "\n"
     "Without an option the window opens (with -iconic, straight into the tray).\n"
     "\n"
     "  --backup-now  back up every ticked instance and database once, with the\n"
     "                saved settings and without a window. Exit status: 0 when\n"
     "                all succeeded, 1 when some failed, 2 when it could not start\n"
     "  --check       read every kept copy again: its SHA-256 and its content. A\n"
     "                damaged copy is set aside as NAME.damaged and downloaded\n"
     "                again. Exit status: 0 when all are sound, 1 when one is\n"
     "                damaged or missing, 2 when it could not start\n"
     "  --list        show each instance and database, whether it is ticked, and\n"
     "                its newest copy\n"
     "  --help        show this help\n"
     "  --version     show the version\n"
     "\n"
     "Settings: {1}\n",
     "Uso: {0} [--backup-now | --check | --list | --help | --version]\n"
     "\n"
     "Sin opciones se abre la ventana (con -iconic, directamente en la bandeja).\n"
     "\n"
     "  --backup-now  respalda una vez cada instancia y base de datos marcada, con la\n"
     "                configuración guardada y sin ventana. Estado de salida: 0 si\n"
     "                todo salió bien, 1 si algo falló, 2 si no pudo empezar\n"
     "  --check       vuelve a leer cada copia guardada: su SHA-256 y su contenido.\n"
     "                Una copia dañada se aparta como NOMBRE.damaged y se descarga\n"
     "                de nuevo. Estado de salida: 0 si todas están sanas, 1 si\n"
     "                alguna está dañada o falta, 2 si no pudo empezar\n"
     "  --list        muestra cada instancia y base de datos, si está marcada, y su\n"
     "                copia más reciente\n"
     "  --help        muestra esta ayuda\n"
     "  --version     muestra la versión\n"
     "\n"
     "Configuración: {1}\n"},
    {"Tessel Backups {0}",
     "Respaldos de Tessel {0}"},
    {"{0}: unknown option '{1}'",
     "{0}: opción desconocida '{1}'"},
    {"Try '{0} --help'.",
     "Pruebe '{0} --help'."},
    {"Tessel Backups is already running on this computer: try again once it has finished.",
     "Respaldos de Tessel ya está en marcha en este equipo: inténtelo de nuevo cuando termine."},
    {"Tessel Backups is open but does not answer, so nothing was backed up from here: look at its window, or close it and try again.",
     "Respaldos de Tessel está abierta pero no responde, así que no se respaldó nada desde aquí: mire su ventana, o ciérrela e inténtelo de nuevo."},
    {"Tessel Backups was already backing up: the rest of that backup follows.",
     "Respaldos de Tessel ya estaba respaldando: sigue el resto de ese respaldo."},
    {"Tessel Backups stopped answering during the backup: look at its window; its history will tell how the backup ended.",
     "Respaldos de Tessel dejó de responder durante el respaldo: mire su ventana; su historial dirá cómo terminó el respaldo."},
    {"Tessel Backups closed before the backup ended: its history tells how far it got.",
     "Respaldos de Tessel se cerró antes de que terminara el respaldo: su historial dice hasta dónde llegó."},
    {"There are no settings in {0} yet: open Tessel Backups, connect and tick what to back up.",
     "Todavía no hay configuración en {0}: abra Respaldos de Tessel, conéctese y marque lo que quiera respaldar."},
    {"This session has no keyring (Secret Service), so the panel token and the server passwords cannot be read: run it inside your desktop session, or keep the settings in a folder of their own with VEL_TSLBK_CONFIG",
     "Esta sesión no tiene llavero (Secret Service), así que no se pueden leer el token del panel ni las contraseñas de los servidores: ejecútelo dentro de su sesión de escritorio, o guarde la configuración en una carpeta propia con VEL_TSLBK_CONFIG"},
    {"The keyring is locked: log in to the desktop, or unlock it, and try again",
     "El llavero está bloqueado: inicie sesión en el escritorio, o desbloquéelo, e inténtelo de nuevo"},
    {"The panel token is not in the keyring: open Tessel Backups, type it and press Connect",
     "El token del panel no está en el llavero: abra Respaldos de Tessel, escríbalo y pulse Conectar"},
    {"The server password is not in the keyring: open Tessel Backups and type it in SSH servers",
     "La contraseña del servidor no está en el llavero: abra Respaldos de Tessel y escríbala en Servidores SSH"},
    {"There is nothing to back up from: no panel token and no SSH server. Open Tessel Backups, connect and tick what to back up.",
     "No hay de dónde respaldar: ni token del panel ni servidor SSH. Abra Respaldos de Tessel, conéctese y marque lo que quiera respaldar."},
    {"Stopped: the backup was interrupted",
     "Detenido: el respaldo se interrumpió"},
    {"{0} of {1}",
     "{0} de {1}"},
    {"No instances or databases yet: open Tessel Backups and connect.",
     "Todavía no hay instancias ni bases de datos: abra Respaldos de Tessel y conéctese."},
    {"no copy yet",
     "todavía sin copia"},
    {"newest copy {0}, {1}, {2} ({3})",
     "copia más reciente {0}, {1}, {2} ({3})"},
    {"1 copy kept",
     "1 copia guardada"},
    {"{0} copies kept, the oldest {1} ({2})",
     "{0} copias guardadas, la más antigua {1} ({2})"},
    {"No copies to check yet.",
     "Aún no hay copias que comprobar."},
    {"Check of {0} copies starts",
     "Empieza la comprobación de {0} copias"},
    {"it is not in the backups folder any more",
     "ya no está en la carpeta de respaldos"},
    {"it could not be read",
     "no se pudo leer"},
    {"its bytes no longer match its SHA-256 checksum",
     "sus bytes ya no coinciden con su suma SHA-256"},
    {"its size changed since it was saved ({0} instead of {1})",
     "su tamaño cambió desde que se guardó ({0} en vez de {1})"},
    {"✓ {0} ({1}): its checksum file was written; {2}",
     "✓ {0} ({1}): se escribió su archivo de suma; {2}"},
    {"✓ {0} ({1}): sound; its checksum file was written",
     "✓ {0} ({1}): sana; se escribió su archivo de suma"},
    {"✓ {0} ({1}): checksum matches; {2}",
     "✓ {0} ({1}): la suma coincide; {2}"},
    {"✓ {0} ({1}): sound",
     "✓ {0} ({1}): sana"},
    {"✗ {0}, the copy of {1}, is damaged: {2}; it could not be set aside",
     "✗ {0}, la copia del {1}, está dañada: {2}; no se pudo apartar"},
    {"✗ {0}, the copy of {1}, is damaged: {2}; it was kept as {3} and is downloaded again while the panel still has it",
     "✗ {0}, la copia del {1}, está dañada: {2}; se guardó como {3} y se descarga de nuevo mientras el panel la tenga"},
    {"✗ {0}, the copy of {1}, is missing: {2}",
     "✗ {0}, la copia del {1}, falta: {2}"},
    {"✗ {0}, the copy of {1}, could not be checked: {2}",
     "✗ {0}, la copia del {1}, no se pudo comprobar: {2}"},
    {"Check stopped before every copy was read",
     "Comprobación detenida antes de leer todas las copias"},
    {"Check: all {0} copies are sound",
     "Comprobación: las {0} copias están sanas"},
    {"Stopping the check of the copies…",
     "Deteniendo la comprobación de las copias…"},
    {"Check: {0} sound, {1} damaged or missing",
     "Comprobación: {0} sanas, {1} dañadas o ausentes"},
    {"{0} min ago",
     "hace {0} min"},
    {"{0} h ago",
     "hace {0} h"},
    {"{0} days ago",
     "hace {0} días"},

    // Saving the state files
    {"Could not save {0} ({1}); the last saved copy is kept",
     "No se pudo guardar {0} ({1}); se conserva la última copia guardada"},
    {"Could not write to the history ({0})",
     "No se pudo escribir en el historial ({0})"},
    {"the disk is full",
     "el disco está lleno"},
    {"permission denied",
     "permiso denegado"},
    {"the disk is read-only",
     "el disco es de solo lectura"},
    {"system error {0}",
     "error del sistema {0}"},
    // Verified copies, retries and the freshness watch
    {"The backup arrived damaged: {0}",
     "La copia llegó dañada: {0}"},
    {"{0} does not match its checksum",
     "{0} no coincide con su suma de control"},
    {"The panel's answer is too large (over 64 MB)",
     "La respuesta del panel es demasiado grande (más de 64 MB)"},
    {"The panel sent a web page instead of the backup",
     "El panel envió una página web en lugar de la copia"},
    {"The panel sent the backup encoded ({0}), not as the file itself",
     "El panel envió la copia codificada ({0}), no el archivo tal cual"},
    {"The file is not a sound zip: its entries overlap",
     "El archivo no es un zip sano: sus entradas se solapan"},
    {"{0} unpacks to more than its stated size",
     "{0} se descomprime en más de lo que declara"},
    {"the archive's table of contents is missing or incomplete",
     "falta el índice del archivo o está incompleto"},
    {"{0} cannot be unpacked",
     "{0} no se puede descomprimir"},
    {"it could not be checked: it is not a zip file",
     "no se pudo comprobar: no es un archivo zip"},
    {"it could not be checked: it is encrypted or packed in a way this program cannot read",
     "no se pudo comprobar: está cifrado o comprimido de una forma que este programa no sabe leer"},
    // Restore drills of kept copies.
    {"restored in {0} s: {1} tables, {2} rows",
     "restaurada en {0} s: {1} tablas, {2} filas"},
    {"The copy did not restore: {0}",
     "La copia no se restauró: {0}"},
    {"The copy did not restore: it cannot be opened as a zip",
     "La copia no se restauró: no se puede abrir como zip"},
    {"The copy did not restore: it holds no dump.sql",
     "La copia no se restauró: no contiene dump.sql"},
    {"The copy did not restore: its dump.sql cannot be unpacked",
     "La copia no se restauró: su dump.sql no se puede descomprimir"},
    {"not restored (PostgreSQL server programs not installed)",
     "no restaurada (no están instalados los programas del servidor PostgreSQL)"},
    {"not restored: PostgreSQL does not run a server as root, and this program runs as root",
     "no restaurada: PostgreSQL no ejecuta un servidor como root, y este programa se ejecuta como root"},
    {"not restored: the folder {0} cannot be made",
     "no restaurada: no se puede crear la carpeta {0}"},
    {"not restored: initdb failed: {0}",
     "no restaurada: initdb falló: {0}"},
    {"not restored: the PostgreSQL server did not start: {0}",
     "no restaurada: el servidor PostgreSQL no arrancó: {0}"},
    {"not restored: {0} free in {1}, a drill of this copy needs {2}",
     "no restaurada: {0} libres en {1}, restaurar esta copia necesita {2}"},
    {"{0} ended with status {1}",
     "{0} terminó con el estado {1}"},
    {"the dump was not checked: pg_restore is not installed on this computer",
     "el volcado no se comprobó: pg_restore no está instalado en este equipo"},
    {"the dump was not checked: the pg_restore of this computer is older than the server's pg_dump",
     "el volcado no se comprobó: el pg_restore de este equipo es más antiguo que el pg_dump del servidor"},
    {"pg_restore ended with code {0}",
     "pg_restore terminó con el código {0}"},
    {"I can't read the file {0}",
     "No puedo leer el archivo {0}"},
    {"Checking…",
     "Comprobando…"},
    {"Checking… {0} %",
     "Comprobando… {0} %"},
    {"checking",
     "comprobando"},
    {"Retrying in {0} s ({1} of {2})",
     "Reintento en {0} s ({1} de {2})"},
    {"↻ {0}: {1} (retrying, {2} of {3})",
     "↻ {0}: {1} (reintento, {2} de {3})"},
    {"No good copy for {0}",
     "Sin copia buena desde hace {0}"},
    {"{0} days",
     "{0} días"},
    {"{0} hours",
     "{0} horas"},
    {"{0}: no good copy for {1}",
     "{0}: sin copia buena desde hace {1}"},
    {"{0} has had no good copy for {1}",
     "{0} lleva {1} sin una copia buena"},
    {"The panel has made no new backup for {0}",
     "El panel no ha hecho ninguna copia nueva desde hace {0}"},
    {"{0}: the panel has made no new backup for {1}",
     "{0}: el panel no ha hecho ninguna copia nueva desde hace {1}"},
    {"{0} sources have no fresh copy: {1}",
     "{0} orígenes no tienen una copia reciente: {1}"},
    {"The copy {0} did not match its checksum: it was kept as {1} and is downloaded again",
     "La copia {0} no coincidía con su suma de comprobación: se guardó como {1} y se descarga de nuevo"},

    // pruning: only our own, sound, older copies go
    {"Deleted old copy {0} (kept: {1})",
     "Copia antigua borrada: {0} (se conserva: {1})"},
    {"Did not delete {0}: {1}",
     "No se borró {0}: {1}"},
    {"it is no longer there",
     "ya no está"},
    {"it is a link or not a plain file",
     "es un enlace o no es un archivo normal"},
    {"it is not in its own folder of the backups folder",
     "no está en su propia carpeta dentro de la carpeta de copias"},
    {"its size changed since it was saved",
     "su tamaño cambió desde que se guardó"},
    {"another entry names the same file",
     "otra entrada nombra el mismo archivo"},
    {"no newer sound copy of it is on disk",
     "no hay en el disco una copia buena más reciente"},
    {"The computer's clock looks wrong: nothing was deleted",
     "El reloj del equipo parece estar mal: no se borró nada"},
    {"The backups folder must be a full path, such as {0}",
     "La carpeta de copias debe ser una ruta completa, como {0}"},
    {"not proven, kept beside the older copies",
     "sin probar, se guarda junto a las copias anteriores"},
    {"it holds no files",
     "no contiene archivos"},
    {"The panel sent the backups of another instance ({0})",
     "El panel envió las copias de otra instancia ({0})"},
    {"The panel gave {0} the same backups as {1}: nothing was deleted in this run",
     "El panel dio a {0} las mismas copias que a {1}: no se borró nada en esta copia"},
    {"The panel lists two instances with the id {0} ({1} and {2}): only {1} is backed up",
     "El panel muestra dos instancias con el id {0} ({1} y {2}): solo se respalda {1}"},
    {"The computer's clock went back: the next backup is {0}",
     "El reloj del equipo retrocedió: la próxima copia es {0}"},

    // window
    {"No keyring is running, so the token can't be kept: it works until you quit, and you will be asked for it again next time",
     "No hay ningún llavero en marcha, así que el token no se puede guardar: sirve hasta que salga y se le volverá a pedir la próxima vez"},
    {"This server's details were changed and not saved. Save them?",
     "Los datos de este servidor cambiaron y no se guardaron. ¿Guardarlos?"},
    {"Discard",
     "Descartar"},
    {"The new address or token was not accepted: {0}; still in use: {1} with the token that last worked",
     "No se aceptó la nueva dirección o el nuevo token: {0}; sigue en uso: {1} con el último token que funcionó"},
    // Count phrases: the plural as the sentences below have it, and its singular.
    {"{0} already here",
     "{0} ya estaban"},
    {"1 downloaded",
     "1 bajado"},
    {"1 already here",
     "1 ya estaba"},
    {"{0} downloaded · {1} already here · {2} with errors ({3})",
     "{0} bajados · {1} ya estaban · {2} con errores ({3})"},
    {"{0} downloaded · {1} already here",
     "{0} bajados · {1} ya estaban"},
    {"1 backup downloaded",
     "1 respaldo bajado"},
    {"End: {0} downloaded, {1} already here, {2} with errors",
     "Fin: {0} bajados, {1} ya estaban, {2} con errores"},
    {"{0}: 1 database",
     "{0}: 1 base de datos"},
    {"Connected: 1 instance",
     "Conectado: 1 instancia"},
    {"Connected: 1 database ({0})",
     "Conectado: 1 base de datos ({0})"},
    {"1 instance",
     "1 instancia"},
    {"{0} instances",
     "{0} instancias"},
    {"1 database",
     "1 base de datos"},
    {"{0} databases",
     "{0} bases de datos"},
    {"{0} · {1} ticked",
     "{0} · {1} marcadas"},
    {"The panel speaks another protocol at this address: try http:// instead of https:// at its start, or the other way round",
     "El panel habla otro protocolo en esa dirección: pruebe http:// en lugar de https:// al principio, o al revés"},
    {"The panel's name was not found: check the address",
     "No se encuentra el nombre del panel: revise la dirección"},
    {"Nothing answers at that address: check the address and its port",
     "Nada responde en esa dirección: revise la dirección y su puerto"},
    {"The panel did not answer in time",
     "El panel no respondió a tiempo"},
    {"The panel's certificate is not trusted (self-signed, expired or for another name)",
     "El certificado del panel no es de confianza (autofirmado, caducado o de otro nombre)"},
    {"The server's name was not found: check the host",
     "No se encuentra el nombre del servidor: revise el host"},
    {"Nothing answers on that port: check the port and that the SSH service is running",
     "Nada responde en ese puerto: revise el puerto y que el servicio SSH esté en marcha"},
    {"The server did not answer in time",
     "El servidor no respondió a tiempo"},
    {"The server can't be reached from this network",
     "No se llega al servidor desde esta red"},
    {"No program on this computer opens folders, so {0} was not shown: install a file manager, or open it yourself",
     "Ningún programa de este equipo abre carpetas, así que no se mostró {0}: instale un gestor de archivos o ábrala usted"},
    {"No program on this computer opens {0}: install a text editor, or open it yourself",
     "Ningún programa de este equipo abre {0}: instale un editor de textos o ábralo usted"},
    {"{0} could not be opened: the program that opens it is missing or was stopped",
     "No se pudo abrir {0}: falta el programa que lo abre o se detuvo"},
    {"{0} could not be opened (the opener ended with code {1})",
     "No se pudo abrir {0} (el programa que abre terminó con el código {1})"},
    {"Last good copy: {0} · {1}",
     "Última copia buena: {0} · {1}"},
    {"Could not be downloaded · last good copy {0}",
     "No se pudo bajar · última copia buena {0}"},
    {"{0} s left",
     "quedan {0} s"},
    {"{0} min left",
     "quedan {0} min"},
    {"{0} h {1} min left",
     "quedan {0} h {1} min"},
    {"Find",
     "Buscar"},
    {"Find next",
     "Buscar siguiente"},
    {"Open in the editor",
     "Abrir en el editor"},


    // Children, stopping and real causes
    {"Removed a partial file an interrupted run left behind: {0}",
     "Se borró un archivo parcial que dejó una copia interrumpida: {0}"},
    {"Backup interrupted: the program was closed before it ended ({0} of {1} done)",
     "Respaldo interrumpido: el programa se cerró antes de terminar ({0} de {1} hechos)"},
    {"Stopping the backup…",
     "Deteniendo el respaldo…"},
    {"A backup is running. Keep it running with the window minimised, or stop it and quit?",
     "Hay un respaldo en curso. ¿Dejarlo seguir con la ventana minimizada, o detenerlo y salir?"},
    {"Keep running",
     "Dejarlo seguir"},
    {"Stop and quit",
     "Detener y salir"},
    {"Stop",
     "Detener"},
    {"Stopped",
     "Detenido"},
    {"Stopped: {0} downloaded · {1} with errors · {2} not done",
     "Detenido: {0} bajados · {1} con errores · {2} sin hacer"},
    {"End (stopped by the user): {0} downloaded, {1} with errors, {2} not done",
     "Fin (detenido por el usuario): {0} bajados, {1} con errores, {2} sin hacer"},
    {"There is no room left on the disk for {0}",
     "No queda espacio en el disco para {0}"},
    {"The file name is too long for the file system: {0}",
     "El nombre del archivo es demasiado largo para el sistema de archivos: {0}"},
    {"The file is too large for the file system of {0}",
     "El archivo es demasiado grande para el sistema de archivos de {0}"},
    {"I can't write the file {0}: {1}",
     "No puedo escribir el archivo {0}: {1}"},
    {"I can't write the file {0}",
     "No puedo escribir el archivo {0}"},
    {"curl ended with code {0}",
     "curl terminó con el código {0}"},
    {"The panel address holds a line break or a NUL character, which curl cannot take: type it again",
     "La dirección del panel contiene un salto de línea o un carácter NUL, que curl no admite: escríbela de nuevo"},
    {"The token holds a line break or a NUL character, which curl cannot take: type it again",
     "El token contiene un salto de línea o un carácter NUL, que curl no admite: escríbalo de nuevo"},
    {"The file path {0} holds a line break or a NUL character, which curl cannot take: choose another folder",
     "La ruta {0} contiene un salto de línea o un carácter NUL, que curl no admite: elija otra carpeta"},
    {"The request holds a NUL character, which curl cannot take",
     "La petición contiene un carácter NUL, que curl no admite"},
    {"The transfer was stopped",
     "La transferencia se detuvo"},
    {"curl ended unexpectedly",
     "curl terminó de forma inesperada"},
    {"This database name holds a line break or another control character, which the settings cannot keep: rename it on the server to back it up",
     "El nombre de esta base de datos contiene un salto de línea u otro carácter de control, que la configuración no puede guardar: cámbiale el nombre en el servidor para respaldarla"},
};

const int CATALOG_SIZE = sizeof(CATALOG) / sizeof(CATALOG[0]);

// Freedesktop forms: the catalogue's English key, then English and Spanish.
const PlatformEntry CATALOG_FDO[] = {
    {HELP_EN, HELP_FDO_EN, HELP_FDO_ES},
    {ABOUT_EN, ABOUT_FDO_EN, ABOUT_FDO_ES},
    {"File/Minimize to the bar",
     "File/Minimize to the tray",
     "Archivo/Minimizar a la bandeja"},
    {"Minimize to the bar",
     "Minimize to the tray",
     "Minimizar a la bandeja"},
    {"Tessel Backups is already open: look for it in the menu bar (on Windows, next to the clock).",
     "Tessel Backups is already open: look for it in the tray (the notification area of the desktop's panel).",
     "Respaldos de Tessel ya está abierta: búsquela en la bandeja del sistema (el área de notificación del panel del escritorio)."},
    {"It will open at login, straight into the bar",
     "It will open at login, straight into the tray",
     "Se abrirá al iniciar sesión, ya en la bandeja"},
    {"I can't find the ssh program (on Windows: Settings › Apps › Optional features › OpenSSH Client)",
     "I can't find the ssh program: install it with “sudo apt install openssh-client”",
     "No encuentro el programa ssh: instálelo con «sudo apt install openssh-client»"},
};

// Seven rows of three pointers: with 8-byte pointers that is 168 bytes over 24, which gives 7. The
// help and about rows use the CATALOG arrays themselves as keys, so those keys follow any edit.
// The other five repeat the English text by hand and must stay identical to it, down to the “…”
// and “›” characters; after a rewording in CATALOG alone, the row would no longer name any entry
// there. “Minimize to the bar” needs two rows, because the menu path with “File/” in front is a
// separate key.
const int CATALOG_FDO_SIZE = sizeof(CATALOG_FDO) / sizeof(CATALOG_FDO[0]);

// Texts shown the same in both builds; tr() returns them unchanged.
const char* const CATALOG_SAME[] = {
    "Token",
    "{0} ({1})",
    "{0}/s",
    "00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00",
    "08:00", "09:00", "10:00", "11:00", "12:00", "13:00", "14:00", "15:00",
    "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00",
    "%02d:00",
    "B", "KB", "MB", "GB", "TB",
    "%02d/%02d %s",
    "%s  %s\n",
    "✓ {0}: {1}",
    "✓ {0}: {1} ({2})",
    "✓ {0}: {1} ({2}, SHA-256 {3})",
    "✓ {0}: {1} ({2}, SHA-256 {3}; {4})",
    "✗ {0}: {1}",
    "Odoo {0} · {1}",
    "PostgreSQL · {0} · {1}",
    "—",
    "No",
    "⏳", "✅", "⚠️", "⚪️",
    "Español",
    "English",
};

// This table is an array of single pointers, so the divisor is the size of one pointer and not of
// a text: 50 entries, or 400 bytes over 8 where pointers take 8 bytes. “No” is listed here because
// Spanish spells it the same way, which is why vel_stock_labels finds its “Yes” in CATALOG but its
// “No” in this list. The 24 hours from “00:00” to “23:00” are written out one by one, beside the
// “%02d:00” format that produces the same shape: hour 7 gives “07:00”.
const int CATALOG_SAME_SIZE = sizeof(CATALOG_SAME) / sizeof(CATALOG_SAME[0]);

}  // namespace tb
