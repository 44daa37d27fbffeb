# Placeholder: replaced by the font embedding script.
file(WRITE ${OUTPUT} "")
