// A journey that does nothing: run_journey.sh's own steps are what the self-tests look at.
export async function run() {}
