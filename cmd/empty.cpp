// Keeps an application library non-empty before its first module lands.
