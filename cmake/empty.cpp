// Placeholder translation unit for libraries whose sources are not there yet.
